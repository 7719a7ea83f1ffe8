/*
 * Implements the byte stream and the two filers that carry persisted fields. A writer puts each
 * field as a record into a buffer, and TMvPersistent::SaveToStream wraps that buffer in one length
 * prefix. A reader built at a record set first indexes where each id's data starts, then seeks
 * there on each Prop call, so fields can be read in any order. Collections and components nest
 * whole record sets inside a record. Reading them re-seeks by length prefixes rather than relying
 * on how far a nested Describe moved the stream.
 */
#include "base/MvClasses.h"

#include "base/MvText.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace mv {

// Pos never exceeds Data.size(), because Seek clamps and Write grows the data, so available cannot
// wrap; a read at the end returns 0 and leaves Pos where it is.
size_t TMvStream::Read(void* buffer, size_t length) {
    size_t available = Data.size() - Pos;
    size_t count = std::min(length, available);
    if (count > 0)
        std::memcpy(buffer, Data.data() + Pos, count);
    Pos += count;
    return count;
}

// Writing before the end overwrites bytes in place; only the part that reaches past the end grows
// Data.
void TMvStream::Write(const void* buffer, size_t length) {
    if (Pos + length > Data.size())
        Data.resize(Pos + length);
    if (length > 0)
        std::memcpy(Data.data() + Pos, buffer, length);
    Pos += length;
}

// Example at position 3: a prefix byte of 10 gives 3+1+10 = 14, and the prefix 255 2C 01 00 00
// gives 3+5+300 = 308. Only the prefix is checked against the stream's size, not the data it
// announces.
int64_t RecordSetEnd(const TMvStream& stream, size_t position) {
    const std::string& data = stream.Data;
    if (position >= data.size())
        return -1;
    if (static_cast<uint8_t>(data[position]) != 255)
        return static_cast<int64_t>(position + 1 + static_cast<uint8_t>(data[position]));
    if (data.size() - position < 5)
        return -1;
    uint32_t bytes = 0;
    // Bytes 4 down to 1 are shifted in so that byte 4 ends highest, the same little-endian order
    // WriteBlock writes.
    for (int i = 4; i >= 1; --i)
        bytes = bytes << 8 | static_cast<uint8_t>(data[position + static_cast<size_t>(i)]);
    const int32_t length = static_cast<int32_t>(bytes);
    return static_cast<int64_t>(position + 5) + (length < 0 ? 0 : length); // as ReadLength counts it
}

// ---- reader ----

TMvReader::TMvReader(TMvStream& stream) : TMvFiler(stream) {
    // BuildIndex leaves the stream after the set's records; each Prop call seeks to its own
    // record, so reads never depend on that position.
    BuildIndex();
}

// An empty stream gives 0. A long prefix cut short keeps its missing bytes at 0, so 255 2C
// followed by the end reads as 44.
size_t TMvReader::ReadLength(TMvStream& stream) {
    uint8_t first = 0;
    if (stream.Read(&first, 1) != 1)
        return 0;
    if (first != 255)
        return first;
    uint8_t bytes[4] = {0, 0, 0, 0};
    stream.Read(bytes, 4);
    int32_t length =
        static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    return length < 0 ? 0 : static_cast<size_t>(length);
}

// The records are walked once, and a later record with the same id overwrites the earlier entry,
// so the last one wins. Each pass reads at least the id byte, so the loop stops. The skip is
// capped at the stream's size before adding, and Seek clamps the rest.
void TMvReader::BuildIndex() {
    Index.fill(-1);
    size_t length = ReadLength(*Stream);
    size_t end = Stream->Position() + length;
    while (Stream->Position() < end && !Stream->AtEnd()) {
        uint8_t id = 0;
        Stream->Read(&id, 1);
        Index[id] = static_cast<int64_t>(Stream->Position());
        size_t recordLength = ReadLength(*Stream);
        Stream->Seek(Stream->Position() + std::min(recordLength, Stream->Size()));
    }
}

// A missing record leaves the field as the caller set it, which is how defaults survive a load.
void TMvReader::ReadFixed(uint8_t id, void* field, size_t width) {
    if (Index[id] < 0)
        return;
    Stream->Seek(static_cast<size_t>(Index[id]));
    size_t length = ReadLength(*Stream);
    // A short record replaces only the low-order bytes; a long one is cut to the field's width.
    Stream->Read(field, std::min(length, width));
}

namespace {

// Fixed-width values are stored little-endian; build the image, let the reader patch it, read it back.
template <class T>
void ReadLittleEndian(TMvReader& reader, uint8_t id, T& value,
                      void (TMvReader::*readFixed)(uint8_t, void*, size_t)) {
    static_assert(std::endian::native == std::endian::little, "the stored byte order is little-endian");
    (reader.*readFixed)(id, &value, sizeof(T));
}

} // namespace

// The byte starts as the current value, so a zero-length record changes nothing; any non-zero
// stored byte reads as true.
void TMvReader::PropBoolean(uint8_t id, bool& value) {
    if (Index[id] < 0)
        return;
    uint8_t byte = value ? 1 : 0;
    ReadFixed(id, &byte, 1);
    value = byte != 0;
}

void TMvReader::PropByte(uint8_t id, uint8_t& value) {
    ReadFixed(id, &value, 1);
}

void TMvReader::PropInteger(uint8_t id, int32_t& value) {
    ReadLittleEndian(*this, id, value, &TMvReader::ReadFixed);
}

void TMvReader::PropDateTime(uint8_t id, double& value) {
    ReadLittleEndian(*this, id, value, &TMvReader::ReadFixed);
}

// A record cut short by the stream's end yields only the bytes that are there, and the position
// ends after them.
void TMvReader::PropString(uint8_t id, std::string& value) {
    if (Index[id] < 0)
        return;
    Stream->Seek(static_cast<size_t>(Index[id]));
    size_t length = ReadLength(*Stream);
    size_t available = Stream->Size() - Stream->Position();
    value.assign(Stream->Data, Stream->Position(), std::min(length, available));
    Stream->Seek(Stream->Position() + value.size());
}

// Checked here as well, because without a record PropString leaves encoded empty and value would
// still be overwritten by its decoding.
void TMvReader::PropEncodedString(uint8_t id, std::string& value) {
    if (Index[id] < 0)
        return;
    std::string encoded;
    PropString(id, encoded);
    value = DecodeString(encoded);
}

// The collection is emptied only when its record exists, so a file without it keeps the items
// already there. Each item is its own record set: LoadFromStream reads it with a fresh reader. The
// loop then returns to the item's start and skips it by its own prefix, so a Describe that stops
// early cannot throw the walk off.
void TMvReader::PropCollection(uint8_t id, TMvCollectionBase* collection) {
    if (collection == nullptr || Index[id] < 0)
        return;
    collection->Clear();
    Stream->Seek(static_cast<size_t>(Index[id]));
    size_t length = ReadLength(*Stream);
    size_t end = Stream->Position() + length;
    while (Stream->Position() < end && !Stream->AtEnd()) {
        size_t itemStart = Stream->Position();
        collection->AddItem().LoadFromStream(*Stream);
        Stream->Seek(itemStart);
        size_t itemLength = ReadLength(*Stream);
        Stream->Seek(Stream->Position() + std::min(itemLength, Stream->Size()));
    }
}

// The index points at the record's length prefix, which is also the component's record-set prefix,
// so the component's reader starts exactly there.
void TMvReader::PropComponent(uint8_t id, TMvComponent* component) {
    if (component == nullptr || Index[id] < 0)
        return;
    Stream->Seek(static_cast<size_t>(Index[id]));
    component->LoadFromStream(*Stream);
}

// The record holds one length-prefixed block per line; the old lines are dropped only when the
// record is present.
void TMvReader::PropStrings(uint8_t id, std::vector<std::string>* lines) {
    if (lines == nullptr || Index[id] < 0)
        return;
    lines->clear();
    Stream->Seek(static_cast<size_t>(Index[id]));
    size_t length = ReadLength(*Stream);
    size_t end = Stream->Position() + length;
    while (Stream->Position() < end && !Stream->AtEnd()) {
        size_t lineLength = ReadLength(*Stream);
        size_t available = Stream->Size() - Stream->Position();
        lines->emplace_back(Stream->Data, Stream->Position(), std::min(lineLength, available));
        Stream->Seek(Stream->Position() + lines->back().size());
    }
}

// ---- writer ----

void TMvWriter::WriteBlock(TMvStream& stream, const void* data, size_t length) {
    // Example: 300 is written as 255 2C 01 00 00, low byte first; lengths up to 254 take one byte,
    // since 255 marks the long form.
    if (length < 255) {
        uint8_t byte = static_cast<uint8_t>(length);
        stream.Write(&byte, 1);
    } else {
        uint32_t value = static_cast<uint32_t>(length);
        uint8_t prefix[5] = {255, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        stream.Write(prefix, 5);
    }
    stream.Write(data, length);
}

void TMvWriter::WriteRecord(uint8_t id, const void* data, size_t length) {
    Stream->Write(&id, 1);
    WriteBlock(*Stream, data, length);
}

void TMvWriter::PropBoolean(uint8_t id, bool& value) {
    uint8_t byte = value ? 1 : 0;
    WriteRecord(id, &byte, 1);
}

void TMvWriter::PropByte(uint8_t id, uint8_t& value) {
    WriteRecord(id, &value, 1);
}
void TMvWriter::PropInteger(uint8_t id, int32_t& value) {
    // The integer's memory image is written as it is; the reader copies it back the same way,
    // which is why it insists on a little-endian host.
    WriteRecord(id, &value, 4);
}
void TMvWriter::PropDateTime(uint8_t id, double& value) {
    WriteRecord(id, &value, 8);
}
void TMvWriter::PropString(uint8_t id, std::string& value) {
    WriteRecord(id, value.data(), value.size());
}

void TMvWriter::PropEncodedString(uint8_t id, std::string& value) {
    std::string encoded = EncodeString(value);
    PropString(id, encoded);
}

// Items are saved into a separate buffer first because the record's length prefix must come before
// them. A null collection writes no record, so a reader leaves that field as it was.
void TMvWriter::PropCollection(uint8_t id, TMvCollectionBase* collection) {
    if (collection == nullptr)
        return;
    TMvStream buffer;
    for (size_t i = 0; i < collection->Count(); ++i)
        collection->ItemAt(i).SaveToStream(buffer);
    WriteRecord(id, buffer.Data.data(), buffer.Data.size());
}

// There is no WriteRecord here: SaveToStream already writes a length prefix before the component's
// fields, and that prefix serves as the record's length.
void TMvWriter::PropComponent(uint8_t id, TMvComponent* component) {
    if (component == nullptr)
        return;
    Stream->Write(&id, 1);
    component->SaveToStream(*Stream);
}

// Lines go into a buffer as blocks so that the record's total length is known before the record is
// written.
void TMvWriter::PropStrings(uint8_t id, std::vector<std::string>* lines) {
    if (lines == nullptr)
        return;
    TMvStream buffer;
    for (const std::string& line : *lines)
        WriteBlock(buffer, line.data(), line.size());
    WriteRecord(id, buffer.Data.data(), buffer.Data.size());
}

// ---- persistent objects ----

void TMvPersistent::Describe(TMvFiler&) {}

// The reader starts at the stream's current position. Afterwards the position is wherever the last
// field read left it, which is why PropCollection seeks past each item itself.
void TMvPersistent::LoadFromStream(TMvStream& stream) {
    TMvReader reader(stream);
    Describe(reader);
}

// Fields are gathered in a buffer so that the record set's length can be written ahead of them.
void TMvPersistent::SaveToStream(TMvStream& stream) {
    TMvStream buffer;
    TMvWriter writer(buffer);
    Describe(writer);
    TMvWriter::WriteBlock(stream, buffer.Data.data(), buffer.Data.size());
}

// Whether Active changes depends on the overrides of Start and Stop; the base ones do nothing.
void TMvComponent::SetActive(bool value) {
    if (value)
        Start();
    else
        Stop();
}

} // namespace mv
