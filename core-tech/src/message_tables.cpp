#include "message_tables.h"

#include "core_tech/error_category.h"
#include "platform/native/NtStatus.h"

#include <algorithm>
#include <iterator>

namespace core_tech::v1::detail {
namespace {

struct message_row {
    std::uint32_t value;
    const char* text;
};

// Win32 errors and the HRESULTs the system produces. Texts end with a line break, as system messages do; the
// clean-up removes it.
constexpr message_row system_messages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "The function is not valid for this object.\r\n"},
    {2, "The file was not found.\r\n"},
    {3, "The path was not found.\r\n"},
    {4, "Too many files are open.\r\n"},
    {5, "Access was denied.\r\n"},
    {6, "The handle is not valid.\r\n"},
    {8, "There is not enough memory to complete the operation.\r\n"},
    {13, "The data is not valid.\r\n"},
    {14, "There is not enough storage to complete the operation.\r\n"},
    {17, "The file cannot be moved to another disk.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The medium is write-protected.\r\n"},
    {31, "A device attached to the system is not working.\r\n"},
    {32, "The file is in use by another process.\r\n"},
    {33, "A part of the file is locked by another process.\r\n"},
    {38, "The end of the file was reached.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file already exists.\r\n"},
    {87, "A parameter is not valid.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "The function is not implemented on this system.\r\n"},
    {122, "The data area passed to the call is too small.\r\n"},
    {123, "The file name, folder name or volume label syntax is not valid.\r\n"},
    {126, "The module was not found.\r\n"},
    {127, "The procedure was not found.\r\n"},
    {145, "The folder is not empty.\r\n"},
    {161, "The path is not valid.\r\n"},
    {170, "The resource is in use.\r\n"},
    {183, "The file or object already exists.\r\n"},
    {193, "The file is not a valid program.\r\n"},
    {206, "The file name or extension is too long.\r\n"},
    {223, "The file is too large for the volume.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {233, "No process is on the other end of the pipe.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The folder name is not valid.\r\n"},
    {317, "No message text exists for the message number.\r\n"},
    {342, "The file is already compressed or decompressed.\r\n"},
    {487, "The address is not valid.\r\n"},
    {535, "The pipe is already connected.\r\n"},
    {536, "The pipe is waiting for a process to open its other end.\r\n"},
    {995, "The operation was aborted because the thread or the request ended.\r\n"},
    {996, "The overlapped operation is not in a signaled state.\r\n"},
    {997, "The overlapped operation is in progress.\r\n"},
    {998, "The memory location is not accessible.\r\n"},
    {1008, "The thread has no token.\r\n"},
    {1009, "The registry database is corrupt.\r\n"},
    {1010, "The registry key is not valid.\r\n"},
    {1011, "The registry key could not be opened.\r\n"},
    {1012, "The registry key could not be read.\r\n"},
    {1013, "The registry key could not be written.\r\n"},
    {1015, "The registry is corrupt.\r\n"},
    {1016, "A registry input or output operation failed.\r\n"},
    {1018, "The registry key has been marked for deletion.\r\n"},
    {1021, "A stable subkey cannot be created under a volatile key.\r\n"},
    {1060, "The service does not exist.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1117, "An input or output error of the device stopped the request.\r\n"},
    {1142, "The file has too many links.\r\n"},
    {1168, "The element was not found.\r\n"},
    {1223, "The operation was cancelled by the user.\r\n"},
    {1225, "The remote computer refused the connection.\r\n"},
    {1460, "The operation returned because its time-out expired.\r\n"},
    {1921, "The name leads to a link that cannot be resolved.\r\n"},
    {4201, "The instance name was not found.\r\n"},
    {4390, "The file or folder is not a reparse point.\r\n"},
    {4448, "The compressed file is damaged and cannot be read.\r\n"},
    {0x80004001u, "Not implemented.\r\n"},
    {0x80004002u, "The interface is not supported.\r\n"},
    {0x80004003u, "The pointer is not valid.\r\n"},
    {0x80004004u, "The operation was aborted.\r\n"},
    {0x80004005u, "Unspecified error.\r\n"},
    {0x8000FFFFu, "Unexpected failure.\r\n"},
    {0x80010106u, "The thread's apartment mode cannot be changed after it has been set.\r\n"},
    {0x800401F0u, "The component library has not been initialised.\r\n"},
};

// NTSTATUS values.
constexpr message_row nt_messages[] = {
    {0x00000000u, "The operation completed successfully.\r\n"},
    {0x00000103u, "The operation is in progress.\r\n"},
    {0x00000107u, "Some characters could not be mapped.\r\n"},
    {0x80000005u, "The data was too large for the buffer; only part of it was returned.\r\n"},
    {0x8000001Au, "No more entries are available.\r\n"},
    {0xC0000001u, "The operation was unsuccessful.\r\n"},
    {0xC0000002u, "The request is not implemented.\r\n"},
    {0xC0000003u, "The information class is not valid for this request.\r\n"},
    {0xC0000004u, "The information length does not match the information class.\r\n"},
    {0xC0000005u, "The memory could not be accessed.\r\n"},
    {0xC0000008u, "The handle is not valid.\r\n"},
    {0xC000000Du, "A parameter is not valid.\r\n"},
    {0xC000000Fu, "The file does not exist.\r\n"},
    {0xC0000010u, "The request is not valid for this device.\r\n"},
    {0xC0000017u, "There is not enough memory to complete the operation.\r\n"},
    {0xC0000022u, "Access was denied.\r\n"},
    {0xC0000023u, "The buffer is too small for the data.\r\n"},
    {0xC0000024u, "The object is not of the type the request needs.\r\n"},
    {0xC0000033u, "The object name is not valid.\r\n"},
    {0xC0000034u, "The object name was not found.\r\n"},
    {0xC0000035u, "The object name already exists.\r\n"},
    {0xC000003Au, "The object path was not found.\r\n"},
    {0xC0000043u, "The file is in use by another process.\r\n"},
    {0xC000007Bu, "The file is not a valid program.\r\n"},
    {0xC000007Fu, "There is not enough space on the disk.\r\n"},
    {0xC00000A2u, "The medium is write-protected.\r\n"},
    {0xC00000B5u, "The input or output operation timed out.\r\n"},
    {0xC00000BAu, "The file is a folder.\r\n"},
    {0xC00000BBu, "The request is not supported.\r\n"},
    {0xC00000D4u, "The file cannot be moved to another volume.\r\n"},
    {0xC0000101u, "The folder is not empty.\r\n"},
    {0xC0000103u, "The name is not a folder.\r\n"},
    {0xC0000106u, "The name is too long.\r\n"},
    {0xC000011Fu, "Too many files are open.\r\n"},
    {0xC0000120u, "The request was cancelled.\r\n"},
    {0xC000014Bu, "The pipe has been ended.\r\n"},
    {0xC000017Cu, "The key has been marked for deletion.\r\n"},
    {0xC0000185u, "An input or output error of the device stopped the request.\r\n"},
    {0xC0000225u, "The object was not found.\r\n"},
    {0xC0000236u, "The remote computer refused the connection.\r\n"},
    {0xC0000265u, "The file has too many links.\r\n"},
    {0xC0000280u, "The link could not be resolved.\r\n"},
    {0xC0000602u, "The application ended itself at once (fail fast).\r\n"},
    {0xC0000904u, "The file is too large for the volume.\r\n"},
};

// Errors of the HTTP stack.
constexpr message_row winhttp_messages[] = {
    {12001, "No more handles could be made.\r\n"},
    {12002, "The operation timed out.\r\n"},
    {12004, "An internal error occurred in the HTTP stack.\r\n"},
    {12005, "The URL is not valid.\r\n"},
    {12006, "The URL scheme is not supported.\r\n"},
    {12007, "The server name could not be resolved.\r\n"},
    {12009, "The option is not valid.\r\n"},
    {12011, "The option cannot be set.\r\n"},
    {12012, "The HTTP stack has been shut down.\r\n"},
    {12015, "The login attempt failed.\r\n"},
    {12017, "The operation was cancelled.\r\n"},
    {12018, "The handle is of the wrong type.\r\n"},
    {12019, "The request cannot be carried out in the handle's current state.\r\n"},
    {12029, "A connection to the server could not be made.\r\n"},
    {12030, "The connection to the server was ended.\r\n"},
    {12032, "The request must be sent again.\r\n"},
    {12037, "The server's certificate has expired or is not yet valid.\r\n"},
    {12038, "The server's certificate name does not match the host.\r\n"},
    {12044, "The server asks for a client certificate.\r\n"},
    {12045, "The server's certificate was issued by an authority that is not trusted.\r\n"},
    {12057, "The revocation of the server's certificate could not be checked.\r\n"},
    {12150, "The header was not found.\r\n"},
    {12152, "The server's reply could not be parsed.\r\n"},
    {12153, "The header is not valid.\r\n"},
    {12156, "The redirect failed.\r\n"},
    {12166, "The automatic proxy configuration script failed.\r\n"},
    {12167, "The automatic proxy configuration script could not be downloaded.\r\n"},
    {12169, "The server's certificate is not valid.\r\n"},
    {12170, "The server's certificate has been revoked.\r\n"},
    {12175, "The secure channel reported an error.\r\n"},
    {12176, "The handle was closed before the call completed.\r\n"},
    {12180, "No automatic proxy configuration was found.\r\n"},
    {12184, "The reply is larger than the allowed size.\r\n"},
};

// WMI status values.
constexpr message_row wbem_messages[] = {
    {0x00040002u, "The call returned false.\r\n"},
    {0x00040005u, "The call timed out.\r\n"},
    {0x80041001u, "The WMI call failed.\r\n"},
    {0x80041002u, "The WMI object was not found.\r\n"},
    {0x80041003u, "The current user has no permission for the WMI operation.\r\n"},
    {0x80041004u, "A WMI provider failed.\r\n"},
    {0x80041005u, "A WMI type does not match.\r\n"},
    {0x80041006u, "WMI ran out of memory.\r\n"},
    {0x80041008u, "A WMI parameter is not valid.\r\n"},
    {0x8004100Au, "An internal WMI error occurred.\r\n"},
    {0x8004100Eu, "The WMI namespace is not valid.\r\n"},
    {0x80041010u, "The WMI class is not valid.\r\n"},
    {0x80041013u, "The WMI provider could not be loaded.\r\n"},
    {0x80041017u, "The WMI query is not valid.\r\n"},
    {0x80041018u, "The WMI query language is not supported.\r\n"},
    {0x8004101Du, "An unexpected WMI error occurred.\r\n"},
    {0x80041032u, "The WMI call was cancelled.\r\n"},
    {0x80041033u, "WMI is shutting down.\r\n"},
};

template <std::size_t Size>
const char* find_text(const message_row (&rows)[Size], std::uint32_t value) noexcept {
    const auto found =
        std::find_if(std::begin(rows), std::end(rows), [value](const message_row& row) { return row.value == value; });
    return found == std::end(rows) ? nullptr : found->text;
}

bool is_control_or_non_ascii(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte >= 0x80;
}

}  // namespace

outcome<std::string> format_message(message_module module, std::uint32_t value) {
    const char* text = nullptr;
    switch (module) {
        case message_module::system:
            text = find_text(system_messages, value);
            // Win32 errors wrapped in an HRESULT carry the error's own text.
            if (text == nullptr && (value & 0xFFFF0000u) == 0x80070000u) {
                text = find_text(system_messages, value & 0xFFFFu);
            }
            break;
        case message_module::winhttp: text = find_text(winhttp_messages, value); break;
        case message_module::ntdll: text = find_text(nt_messages, value); break;
        case message_module::wmiutils: text = find_text(wbem_messages, value); break;
    }
    if (text == nullptr) return make_win32_error(error_mr_mid_not_found);
    return clean_message_text(text);
}

outcome<std::string> dotnet_message(std::uint32_t) noexcept {
    return make_ntstatus_error(platform::STATUS_OBJECT_NAME_NOT_FOUND);
}

std::string clean_message_text(std::string text) {
    while (!text.empty() && is_control_or_non_ascii(text.back())) text.pop_back();
    for (char& c : text) {
        if (is_control_or_non_ascii(c)) c = ' ';
    }
    return text;
}

bool is_wbem_status(std::uint32_t value) noexcept {
    struct range {
        std::uint32_t first;
        std::uint32_t last;
    };
    static constexpr range ranges[] = {
        {0x00040002u, 0x00040009u}, {0x00040010u, 0x00040010u}, {0x00040017u, 0x00040017u},
        {0x80041001u, 0x80041049u}, {0x80041050u, 0x8004105Du}, {0x8004105Fu, 0x8004107Au},
        {0x80041080u, 0x8004108Au}, {0x80042001u, 0x80042003u}, {0x80044001u, 0x80044031u},
    };
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [value](const range& r) { return value >= r.first && value <= r.last; });
}

std::string wbem_message(std::uint32_t value) {
    auto text = format_message(message_module::wmiutils, value);
    return text.has_value() ? std::move(*text) : std::string("unknown");
}

}  // namespace core_tech::v1::detail
