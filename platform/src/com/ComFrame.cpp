/*
 * Builds and parses the length-prefixed, little-endian frames that carry calls and replies. A
 * writer starts from Call or Reply, which reserve the prefix and put the head, then gathers values
 * through its put methods and has its length filled in when the frame is taken. One run of text
 * may be lent instead of copied; it stands for the end of the frame, so a later put copies it in
 * first. The reader walks the body with a single position, which a failed text or variant read
 * puts back.
 */
#include "platform/com/ComFrame.h"

#include "platform/text/Utf16Units.h"

#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// The byte that precedes a text on the wire. A null text is this byte alone, which keeps it
// distinct from an empty text, sent with a count of zero.
enum BstrForm : std::uint8_t { kNullText = 0, kWideUnits = 1, kNarrowUnits = 2 };

// Writes the lowest byte first whatever the host's byte order: the 16-bit value 0x0102 becomes 02
// 01.
template <typename T>
void StoreLittleEndian(std::uint8_t* out, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <typename T>
T FromLittleEndian(const std::uint8_t* data) noexcept {
    T value = 0;
    // Each byte is widened to T before the shift, because a byte promoted to int could not be
    // shifted by 32 or more for a 64-bit value.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(data[i]) << (8 * i));
    return value;
}

}  // namespace

ComFrameWriter ComFrameWriter::Call(std::uint64_t id, ComMethod method) {
    ComFrameWriter writer;
    // Room for the length, which TakeFrameParts fills in once the size is known. A call without
    // arguments ends up with a body of 1 + 8 + 2 = 11 bytes.
    writer.bytes_.resize(kComFrameLengthBytes);
    writer.PutU8(static_cast<std::uint8_t>(ComFrameKind::Call));
    writer.PutU64(id);
    writer.PutU16(static_cast<std::uint16_t>(method));
    return writer;
}

ComFrameWriter ComFrameWriter::Reply(std::uint64_t id, HRESULT result) {
    ComFrameWriter writer;
    writer.bytes_.resize(kComFrameLengthBytes);
    writer.PutU8(static_cast<std::uint8_t>(ComFrameKind::Reply));
    writer.PutU64(id);
    // The result sits where a call has its method, so an empty reply has a body of 1 + 8 + 4 = 13
    // bytes. ReadComFrameHead reads it back as a signed value.
    writer.PutU32(static_cast<std::uint32_t>(result));
    return writer;
}

// Extends the frame by size bytes and returns where they begin. The pointer holds only until the
// next put, which may move the buffer.
std::uint8_t* ComFrameWriter::Grow(std::size_t size) {
    if (!lent_.bytes.empty()) CopyLent();
    const std::size_t at = bytes_.size();
    bytes_.resize(at + size);
    return bytes_.data() + at;
}

void ComFrameWriter::CopyLent() {
    // The exchange ends the loan, while the local copy keeps the owner alive until the bytes have
    // been inserted.
    const ComLentBytes lent = std::exchange(lent_, {});
    bytes_.insert(bytes_.end(), lent.bytes.begin(), lent.bytes.end());
}

void ComFrameWriter::PutU8(std::uint8_t value) {
    if (!lent_.bytes.empty()) CopyLent();
    bytes_.push_back(value);
}
void ComFrameWriter::PutU16(std::uint16_t value) { StoreLittleEndian(Grow(sizeof value), value); }
void ComFrameWriter::PutU32(std::uint32_t value) { StoreLittleEndian(Grow(sizeof value), value); }
void ComFrameWriter::PutU64(std::uint64_t value) { StoreLittleEndian(Grow(sizeof value), value); }

void ComFrameWriter::PutBstr(BSTR text) {
    if (text == nullptr) {
        PutU8(kNullText);
        return;
    }
    // Lent units go in first, so the narrow form's rollback below keeps them.
    if (!lent_.bytes.empty()) CopyLent();
    // The count is in characters in both forms. Two characters take 1 + 4 + 4 = 9 bytes in the
    // narrow form, and 1 + 4 + 8 = 13 when one of them needs the wide form.
    const std::uint32_t length = SysStringLen(text);
    const std::size_t start = bytes_.size();
    PutU8(kNarrowUnits);
    PutU32(length);
    if (WideToLe16(text, length, Grow(std::size_t{length} * 2))) return;
    // A character beyond 16 bits: the text goes in 32-bit characters instead.
    bytes_.resize(start);
    PutU8(kWideUnits);
    PutU32(length);
    std::uint8_t* out = Grow(std::size_t{length} * 4);
    for (std::uint32_t i = 0; i < length; ++i) StoreLittleEndian(out + 4 * i, static_cast<std::uint32_t>(text[i]));
}

// Writes a complete VT_BSTR variant, type included, from units already in wire form, so GetVariant
// can read it like one from PutVariant. An odd last byte is dropped: 7 bytes give a count of 3 and
// 6 bytes copied.
void ComFrameWriter::PutTextUnits(std::span<const std::uint8_t> units) {
    const auto length = static_cast<std::uint32_t>(units.size() / 2);
    PutU16(VT_BSTR);
    PutU8(kNarrowUnits);
    PutU32(length);
    if (length > 0) std::memcpy(Grow(std::size_t{length} * 2), units.data(), std::size_t{length} * 2);
}

void ComFrameWriter::LendTextUnits(std::span<const std::uint8_t> units, std::shared_ptr<const void> owner) {
    const auto length = static_cast<std::uint32_t>(units.size() / 2);
    PutU16(VT_BSTR);
    PutU8(kNarrowUnits);
    PutU32(length);
    // The loan is recorded after the puts above, which would otherwise copy it in ahead of its own
    // count. Those puts have also copied in any earlier loan, so a single one is enough.
    lent_.bytes = units.first(std::size_t{length} * 2);
    lent_.owner = std::move(owner);
}

HRESULT ComFrameWriter::PutVariant(const VARIANT& value) {
    switch (value.vt) {
        case VT_EMPTY: case VT_NULL:
            PutU16(value.vt);
            return S_OK;
        case VT_I2: case VT_BOOL:
            PutU16(value.vt);
            PutU16(static_cast<std::uint16_t>(value.iVal));
            return S_OK;
        case VT_I4: case VT_INT: case VT_ERROR: case VT_UI4:
            PutU16(value.vt);
            PutU32(value.ulVal);
            return S_OK;
        case VT_I8: case VT_UI8: case VT_R8:
            PutU16(value.vt);
            // A double travels as its bit pattern through the overlapping union member, with no
            // conversion.
            PutU64(value.ullVal);
            return S_OK;
        case VT_BSTR:
            PutU16(value.vt);
            PutBstr(value.bstrVal);
            return S_OK;
        default:
            // Nothing has been written yet, so the frame is still as it was before the call.
            return DISP_E_BADVARTYPE;
    }
}

// Works on a copy, since taking a frame empties the writer; this writer can be finished again or
// extended.
HRESULT ComFrameWriter::Finish(std::vector<std::uint8_t>& frame) const {
    ComFrameWriter copy(*this);
    ComFrameBytes bytes;
    const HRESULT hr = copy.TakeFrame(bytes);
    if (Succeeded(hr)) frame.assign(bytes.begin(), bytes.end());
    return hr;
}

// Joins head and lent tail into one buffer, for callers that need the frame in one piece.
HRESULT ComFrameWriter::TakeFrame(ComFrameBytes& frame) {
    ComLentBytes tail;
    const HRESULT hr = TakeFrameParts(frame, tail);
    if (Succeeded(hr) && !tail.bytes.empty()) frame.insert(frame.end(), tail.bytes.begin(), tail.bytes.end());
    return hr;
}

// Hands out the frame in two parts, to be sent head first, so that lent text is not copied. The
// tail carries its owner, which must live until the bytes are used. On success the writer is
// spent; when the body is too large, it keeps everything.
HRESULT ComFrameWriter::TakeFrameParts(ComFrameBytes& head, ComLentBytes& tail) {
    // The length covers the body without the prefix itself, but includes the lent bytes that go
    // out separately.
    const std::size_t body = bytes_.size() - kComFrameLengthBytes + lent_.bytes.size();
    if (body > kMaxComFrameBytes) return RPC_E_MESSAGE_SIZE;
    StoreLittleEndian(bytes_.data(), static_cast<std::uint32_t>(body));
    head = std::move(bytes_);
    bytes_.clear();
    tail = std::exchange(lent_, {});
    return S_OK;
}

bool ComFrameReader::Take(void* out, std::size_t size) noexcept {
    // A short frame fails without moving the position or touching the output.
    if (Remaining() < size) return false;
    std::memcpy(out, body_.data() + position_, size);
    position_ += size;
    return true;
}

bool ComFrameReader::GetU8(std::uint8_t& value) noexcept { return Take(&value, 1); }

bool ComFrameReader::GetU16(std::uint16_t& value) noexcept {
    std::uint8_t raw[2];
    if (!Take(raw, sizeof(raw))) return false;
    value = FromLittleEndian<std::uint16_t>(raw);
    return true;
}

bool ComFrameReader::GetU32(std::uint32_t& value) noexcept {
    std::uint8_t raw[4];
    if (!Take(raw, sizeof(raw))) return false;
    value = FromLittleEndian<std::uint32_t>(raw);
    return true;
}

bool ComFrameReader::GetU64(std::uint64_t& value) noexcept {
    std::uint8_t raw[8];
    if (!Take(raw, sizeof(raw))) return false;
    value = FromLittleEndian<std::uint64_t>(raw);
    return true;
}

bool ComFrameReader::GetI32(std::int32_t& value) noexcept {
    std::uint32_t raw = 0;
    if (!GetU32(raw)) return false;
    value = static_cast<std::int32_t>(raw);
    return true;
}

// Reads what PutBstr wrote. A failure leaves both text and position as they were.
bool ComFrameReader::GetBstr(UniqueBstr& text) noexcept {
    const std::size_t start = position_;
    std::uint8_t form = 0;
    if (!GetU8(form) || form > kNarrowUnits) {
        position_ = start;
        return false;
    }
    if (form == kNullText) {
        // A null text counts as a successful read and leaves text null.
        text.Reset();
        return true;
    }
    const std::size_t unitBytes = form == kNarrowUnits ? 2 : 4;
    std::uint32_t length = 0;
    // The count is checked against what the frame holds before anything is allocated.
    if (!GetU32(length) || Remaining() / unitBytes < length) {
        position_ = start;
        return false;
    }
    UniqueBstr result(SysAllocStringLenForFill(length));
    if (!result) {
        position_ = start;
        return false;
    }
    const std::uint8_t* in = body_.data() + position_;
    wchar_t* out = result.Get();
    if (form == kNarrowUnits) {
        Le16ToWide(in, length, out);
    } else {
        for (std::uint32_t i = 0; i < length; ++i) {
            out[i] = static_cast<wchar_t>(FromLittleEndian<std::uint32_t>(in + 4 * i));
        }
        // A text that fits 16 bits has the narrow form only.
        if (FitsSixteenBits(out, length)) {
            position_ = start;
            return false;
        }
    }
    // The position moves past the units only now that the whole text has been accepted.
    position_ += std::size_t{length} * unitBytes;
    text = std::move(result);
    return true;
}

// Reads the type and then a payload whose size follows from it. On failure value is untouched and
// the position is back before the type, not merely before the payload.
bool ComFrameReader::GetVariant(UniqueVariant& value) noexcept {
    const std::size_t start = position_;
    std::uint16_t type = 0;
    if (!GetU16(type)) return false;
    VARIANT decoded;
    bool ok = true;
    switch (type) {
        case VT_EMPTY: case VT_NULL:
            break;
        case VT_I2: case VT_BOOL: {
            std::uint16_t raw = 0;
            ok = GetU16(raw);
            decoded.iVal = static_cast<std::int16_t>(raw);
            break;
        }
        case VT_I4: case VT_INT: case VT_ERROR: case VT_UI4:
            ok = GetU32(decoded.ulVal);
            break;
        case VT_I8: case VT_UI8: case VT_R8:
            ok = GetU64(decoded.ullVal);
            break;
        case VT_BSTR: {
            UniqueBstr text;
            ok = GetBstr(text);
            decoded.bstrVal = text.Release();
            break;
        }
        default:
            ok = false;
            break;
    }
    if (!ok) {
        position_ = start;
        return false;
    }
    decoded.vt = type;
    *value.Put() = decoded;
    return true;
}

// Gives a view of the text inside the frame's body, without a copy, so units must not outlive that
// body. False also covers other types and forms; the position is then restored and GetVariant can
// read the same value.
bool ComFrameReader::GetNarrowTextVariant(std::span<const std::uint8_t>& units) noexcept {
    const std::size_t start = position_;
    std::uint16_t type = 0;
    std::uint8_t form = 0;
    std::uint32_t length = 0;
    if (!GetU16(type) || type != VT_BSTR || !GetU8(form) || form != kNarrowUnits || !GetU32(length) ||
        Remaining() / 2 < length) {
        position_ = start;
        return false;
    }
    units = body_.subspan(position_, std::size_t{length} * 2);
    position_ += units.size();
    return true;
}

// The kind decides whether a method or a result follows the id. A method number is not checked
// against the known ones here, and a failure may leave head partly filled and the reader advanced.
bool ReadComFrameHead(ComFrameReader& reader, ComFrameHead& head) noexcept {
    std::uint8_t kind = 0;
    if (!reader.GetU8(kind) || !reader.GetU64(head.id)) return false;
    if (kind == static_cast<std::uint8_t>(ComFrameKind::Call)) {
        std::uint16_t method = 0;
        if (!reader.GetU16(method)) return false;
        head.kind = ComFrameKind::Call;
        head.method = static_cast<ComMethod>(method);
        return true;
    }
    if (kind == static_cast<std::uint8_t>(ComFrameKind::Reply)) {
        head.kind = ComFrameKind::Reply;
        return reader.GetI32(head.result);
    }
    return false;
}

// Applies the limit TakeFrameParts applies when writing, so a body of exactly kMaxComFrameBytes
// passes on both sides. The length is stored even when the answer is false.
bool ComFrameBodyLength(const std::uint8_t (&prefix)[kComFrameLengthBytes], std::size_t& length) noexcept {
    length = FromLittleEndian<std::uint32_t>(prefix);
    return length <= kMaxComFrameBytes;
}

}  // namespace platform
