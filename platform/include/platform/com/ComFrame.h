#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/HResult.h"
#include "platform/com/UniqueBstr.h"
#include "platform/com/UniqueVariant.h"
#include "platform/com/Variant.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

// Frames of the local COM connection: a 32-bit little-endian length, then one call or one reply.
//   call:  u8 1, u64 call id, u16 method, the arguments
//   reply: u8 2, u64 call id, i32 HRESULT, the out values
// A BSTR is u8 form, then for a text u32 count and the characters: form 0 is null; form 2 carries count 16-bit
// characters, and is the form of every text whose characters all fit 16 bits; form 1 carries count 32-bit characters
// and is taken only for a text that holds a wider one, so each text has one encoding. A VARIANT is u16 type and its
// value. All numbers are little-endian.
// Interfaces are never written: the objects the methods pass travel as the connection itself.
namespace platform {

inline constexpr std::size_t kMaxComFrameBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kComFrameLengthBytes = 4;
// A frame or a value that does not fit kMaxComFrameBytes (ERROR_MESSAGE_EXCEEDS_MAX_SIZE).
inline constexpr HRESULT RPC_E_MESSAGE_SIZE = MakeHResult(0x800710F0u);

// Allocates like std::allocator but leaves new elements of a resize uninitialised: frame bytes are written right
// after the room for them is made.
template <typename T>
struct ComUninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = ComUninitialisedAllocator<U>;
    };
    ComUninitialisedAllocator() noexcept = default;
    template <typename U>
    ComUninitialisedAllocator(const ComUninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// A whole frame as built: the length prefix and the body.
using ComFrameBytes = std::vector<std::uint8_t, ComUninitialisedAllocator<std::uint8_t>>;

enum class ComFrameKind : std::uint8_t { Call = 1, Reply = 2 };

enum class ComMethod : std::uint16_t {
    RegisterCommunicator = 1,    // () -> u32 cookie
    UnregisterCommunicator = 2,  // (u32 cookie)
    InvokeRpc = 3,               // (BSTR type, VARIANT data, VARIANT header) -> VARIANT result
    SendMessage = 16,            // (BSTR type, BSTR data) -> i32 result
    ReadProperty = 17,           // (BSTR name, VARIANT value) -> VARIANT value
};

// Bytes a frame lends from their owner instead of holding a copy of them; empty when it lends none.
struct ComLentBytes {
    std::span<const std::uint8_t> bytes;
    std::shared_ptr<const void> owner;  // keeps `bytes` alive and unchanged
};

class ComFrameWriter {
public:
    // Starts a call or a reply frame.
    static ComFrameWriter Call(std::uint64_t id, ComMethod method);
    static ComFrameWriter Reply(std::uint64_t id, HRESULT result);

    void PutU8(std::uint8_t value);
    void PutU16(std::uint16_t value);
    void PutU32(std::uint32_t value);
    void PutU64(std::uint64_t value);
    void PutBstr(BSTR text);
    // DISP_E_BADVARTYPE for a type that cannot travel (interfaces, unknown types); nothing is written then.
    HRESULT PutVariant(const VARIANT& value);
    // A VT_BSTR value given as its little-endian 16-bit units (2 bytes each), written as PutVariant writes a text
    // whose characters all fit 16 bits.
    void PutTextUnits(std::span<const std::uint8_t> units);
    // As PutTextUnits, with the units lent rather than copied: `owner` keeps them alive and unchanged until the frame
    // is sent. Lent units stay the frame's last value: anything put after them makes the frame copy them first.
    void LendTextUnits(std::span<const std::uint8_t> units, std::shared_ptr<const void> owner);

    // The whole frame with its length filled in; RPC_E_MESSAGE_SIZE when it is larger than the cap.
    HRESULT Finish(std::vector<std::uint8_t>& frame) const;
    // The same, moving the frame out instead of copying it: the writer holds nothing afterwards.
    HRESULT TakeFrame(ComFrameBytes& frame);
    // As TakeFrame, with lent units left out of `head` and handed over as `tail`, to be sent right after it.
    HRESULT TakeFrameParts(ComFrameBytes& head, ComLentBytes& tail);

private:
    ComFrameWriter() = default;
    // Room for `size` more bytes at the end; where they start.
    std::uint8_t* Grow(std::size_t size);
    // Lent units become the frame's own bytes.
    void CopyLent();
    ComFrameBytes bytes_;
    ComLentBytes lent_;
};

// A received frame body: storage that is not zeroed first, since the socket's bytes overwrite it at once.
class ComFrameBody {
public:
    ComFrameBody() noexcept = default;
    explicit ComFrameBody(std::size_t size) : data_(size == 0 ? nullptr : new std::uint8_t[size]), size_(size) {}
    ComFrameBody(ComFrameBody&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
    ComFrameBody& operator=(ComFrameBody&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
        return *this;
    }

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> View() const noexcept { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Reads values from the body of one frame (what follows the length). Every getter fails, without moving,
// when the value is incomplete or malformed.
class ComFrameReader {
public:
    explicit ComFrameReader(std::span<const std::uint8_t> body) noexcept : body_(body) {}

    bool GetU8(std::uint8_t& value) noexcept;
    bool GetU16(std::uint16_t& value) noexcept;
    bool GetU32(std::uint32_t& value) noexcept;
    bool GetU64(std::uint64_t& value) noexcept;
    bool GetI32(std::int32_t& value) noexcept;
    // Fails on a truncated text and when memory runs out.
    bool GetBstr(UniqueBstr& text) noexcept;
    bool GetVariant(UniqueVariant& value) noexcept;
    // A VT_BSTR value in its 16-bit form, as the little-endian units the frame holds, without copying them; fails
    // without moving for any other value (read those with GetVariant).
    bool GetNarrowTextVariant(std::span<const std::uint8_t>& units) noexcept;
    bool AtEnd() const noexcept { return position_ == body_.size(); }
    std::size_t Remaining() const noexcept { return body_.size() - position_; }

private:
    bool Take(void* out, std::size_t size) noexcept;

    std::span<const std::uint8_t> body_;
    std::size_t position_ = 0;
};

// The fixed start of a frame body.
struct ComFrameHead {
    ComFrameKind kind = ComFrameKind::Call;
    std::uint64_t id = 0;
    ComMethod method = ComMethod::RegisterCommunicator;  // calls
    HRESULT result = S_OK;                               // replies
};

// Reads the kind, id and method or HRESULT; false for an unknown kind or a short body.
bool ReadComFrameHead(ComFrameReader& reader, ComFrameHead& head) noexcept;

// The body length a frame announces in its first four bytes; false when it exceeds the cap.
bool ComFrameBodyLength(const std::uint8_t (&prefix)[kComFrameLengthBytes], std::size_t& length) noexcept;

}  // namespace platform
