// The persistence framework: every configuration object lists its persisted fields once, in
// Describe, by calling typed operations of a filer. Given a writer the fields are written, given a
// reader they are read, so the two directions can never disagree.
//
// Byte format (it is the contract with every file already written):
//   record set := length-prefix, records
//   record     := id byte, length-prefix, data
//   length     := one byte 0..254, or 255 followed by a signed 32-bit little-endian length
// A reader indexes the record set first; the last occurrence of an id wins, unknown ids are
// skipped, missing ids leave the field at its default, and a set cut short is read as far as it
// goes. Nothing a file says can make the reader write past a field or loop forever.
//
// Readers and writers live for one load or save and are used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

// A growable byte buffer with a position: the stream that records are read from and written to.
class TMvStream {
public:
    TMvStream() = default;
    explicit TMvStream(std::string data) : Data(std::move(data)) {}

    size_t Size() const { return Data.size(); }
    size_t Position() const { return Pos; }
    // Positions past the end are clamped to the end.
    void Seek(size_t position) { Pos = position < Data.size() ? position : Data.size(); }
    bool AtEnd() const { return Pos >= Data.size(); }
    // Copies up to length bytes; returns how many there were.
    size_t Read(void* buffer, size_t length);
    void Write(const void* buffer, size_t length);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }

    std::string Data;

private:
    size_t Pos = 0;
};

class TMvComponent;
class TMvCollectionBase;

// Where the record set that starts at position ends by its length prefix, or -1 when the stream
// ends inside the prefix. The reader reads a set cut short as far as it goes; a whole file can be
// held to this end instead.
int64_t RecordSetEnd(const TMvStream& stream, size_t position);

class TMvFiler {
public:
    explicit TMvFiler(TMvStream& stream) : Stream(&stream) {}
    virtual ~TMvFiler() = default;
    TMvFiler(const TMvFiler&) = delete;
    TMvFiler& operator=(const TMvFiler&) = delete;

    virtual void PropBoolean(uint8_t id, bool& value) = 0;
    virtual void PropByte(uint8_t id, uint8_t& value) = 0;
    virtual void PropInteger(uint8_t id, int32_t& value) = 0;
    virtual void PropDateTime(uint8_t id, double& value) = 0;
    virtual void PropString(uint8_t id, std::string& value) = 0;
    virtual void PropEncodedString(uint8_t id, std::string& value) = 0;
    virtual void PropCollection(uint8_t id, TMvCollectionBase* collection) = 0;
    virtual void PropComponent(uint8_t id, TMvComponent* component) = 0;
    virtual void PropStrings(uint8_t id, std::vector<std::string>* lines) = 0;

    virtual bool IsReader() const = 0;

protected:
    TMvStream* Stream;
};

class TMvReader final : public TMvFiler {
public:
    // The stream must stand at the start of a record set; the index is built at once.
    explicit TMvReader(TMvStream& stream);

    void PropBoolean(uint8_t id, bool& value) override;
    void PropByte(uint8_t id, uint8_t& value) override;
    void PropInteger(uint8_t id, int32_t& value) override;
    void PropDateTime(uint8_t id, double& value) override;
    void PropString(uint8_t id, std::string& value) override;
    void PropEncodedString(uint8_t id, std::string& value) override;
    void PropCollection(uint8_t id, TMvCollectionBase* collection) override;
    void PropComponent(uint8_t id, TMvComponent* component) override;
    void PropStrings(uint8_t id, std::vector<std::string>* lines) override;
    bool IsReader() const override { return true; }

    // Reads a length prefix at the stream's position. A negative stored length counts as 0.
    static size_t ReadLength(TMvStream& stream);

    // Position just after the id byte of each record (where its length begins), or -1.
    std::array<int64_t, 256> Index;

private:
    void BuildIndex();
    // Copies the record's bytes into a fixed-width field, never more than the field holds.
    void ReadFixed(uint8_t id, void* field, size_t width);
};

class TMvWriter final : public TMvFiler {
public:
    explicit TMvWriter(TMvStream& stream) : TMvFiler(stream) {}
    void SetStream(TMvStream& stream) { Stream = &stream; }

    void PropBoolean(uint8_t id, bool& value) override;
    void PropByte(uint8_t id, uint8_t& value) override;
    void PropInteger(uint8_t id, int32_t& value) override;
    void PropDateTime(uint8_t id, double& value) override;
    void PropString(uint8_t id, std::string& value) override;
    void PropEncodedString(uint8_t id, std::string& value) override;
    void PropCollection(uint8_t id, TMvCollectionBase* collection) override;
    void PropComponent(uint8_t id, TMvComponent* component) override;
    void PropStrings(uint8_t id, std::vector<std::string>* lines) override;
    bool IsReader() const override { return false; }

    static void WriteBlock(TMvStream& stream, const void* data, size_t length);
    void WriteRecord(uint8_t id, const void* data, size_t length);
};

// Anything that persists itself as one record set.
class TMvPersistent {
public:
    virtual ~TMvPersistent() = default;
    virtual void Describe(TMvFiler& filer);
    virtual void LoadFromStream(TMvStream& stream);
    virtual void SaveToStream(TMvStream& stream);
};

class TMvComponent : public TMvPersistent {
public:
    virtual void Start() {}
    virtual void Stop() {}
    void SetActive(bool value);
    bool IsActive() const { return Active; }

protected:
    // Set and cleared by the Start and Stop of components that run something.
    bool Active = false;
};

class TMvCollectionItem : public TMvPersistent {
public:
    bool Enabled = false;
    std::string Name;
};

class TMvCollectionBase {
public:
    virtual ~TMvCollectionBase() = default;
    virtual size_t Count() const = 0;
    virtual TMvCollectionItem& ItemAt(size_t index) = 0;
    // Creates, appends and returns a new item with its constructor's defaults.
    virtual TMvCollectionItem& AddItem() = 0;
    virtual void Clear() = 0;
};

// Items are held by shared pointers so that a thread that took one can keep using it after the
// list has been replaced.
template <class T>
class TMvCollection : public TMvCollectionBase {
public:
    size_t Count() const override { return FItems.size(); }
    T& Items(size_t index) { return *FItems.at(index); }
    const T& Items(size_t index) const { return *FItems.at(index); }
    std::shared_ptr<T> ItemPtr(size_t index) const { return FItems.at(index); }
    TMvCollectionItem& ItemAt(size_t index) override { return Items(index); }
    TMvCollectionItem& AddItem() override { return Add(); }
    T& Add() {
        FItems.push_back(std::make_shared<T>());
        return *FItems.back();
    }
    void Clear() override { FItems.clear(); }
    void Delete(size_t index) { FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index)); }
    // First item whose Name equals text exactly.
    T* FindByName(std::string_view text) {
        for (auto& item : FItems)
            if (item->Name == text)
                return item.get();
        return nullptr;
    }
    const std::vector<std::shared_ptr<T>>& All() const { return FItems; }

private:
    std::vector<std::shared_ptr<T>> FItems;
};

} // namespace mv
