#pragma once

// The frame the window manager puts around a top-level window, as it reports it (_NET_FRAME_EXTENTS on X11;
// other displays report none).
#include "platform/browser/DisplayScale.h"

#include <gtk/gtk.h>

#include <optional>

namespace platform {

// Asks the window manager, where it offers to, for the frame it will give the realised, not yet shown window; its
// answer arrives as a change of the window's frame extents. False where nothing was asked.
bool RequestFrameExtents(GtkWidget* window);

// The frame the window manager reports for the window, in logical pixels; nullopt while it reports none.
std::optional<FrameExtents> ReadFrameExtents(GtkWidget* window);

// The answer to RequestFrameExtents, waited for a little (a few short polls, 100 ms at most); nullopt when it has not
// come by then.
std::optional<FrameExtents> AwaitFrameExtents(GtkWidget* window);

// Whether a property change of the window is a change of its reported frame.
bool IsFrameExtentsChange(const GdkEventProperty* event);

}  // namespace platform
