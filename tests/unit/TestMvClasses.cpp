/*
 * Tests the persistence framework. A component's Describe names each field by a numeric id, and
 * the same call is run by a TMvWriter to store the fields and by a TMvReader to load them. Stored
 * bytes form a length-prefixed set of records, each an id byte, a length and the contents. A
 * component is different: its id is followed directly by its own set. A collection holds item sets
 * back to back, and a string list holds length-prefixed strings. Reader tests feed reordered,
 * duplicate, unknown, short, long, negative, oversized, truncated and mutated records, and
 * TSample's guards show any fixed-width read that spills past its field.
 */
#include "base/MvClasses.h"

#include "MvRecordBytes.h"
#include "base/MvGlobal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mv {
namespace {

using test::Byte;
using test::Double;
using test::Int32;
using test::Len;
using test::RawLen32;
using test::Rec;
using test::Set;

// ---- persistent test classes ----

class TItem : public TMvCollectionItem {
public:
    // Starts at -1 so an item loaded without record 3 is told apart from one that stored 0.
    int32_t Value = -1;
    // Name and Enabled come from the base item; the flag is stored as a single byte, as ItemSet
    // builds it.
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Name);
        filer.PropBoolean(2, Enabled);
        filer.PropInteger(3, Value);
    }
};

// Stored under TSample's id 8; its defaults show when record 8, or a record inside it, is missing.
class TChild : public TMvComponent {
public:
    std::string Text = "child";
    int32_t Number = 5;
    void Describe(TMvFiler& filer) override {
        filer.PropString(1, Text);
        filer.PropInteger(2, Number);
    }
};

// Guards sit right after the fixed-width fields, so an overrun by the reader shows as a changed guard.
class TSample : public TMvComponent {
public:
    bool Flag = false;
    uint8_t Small = 7;
    uint8_t SmallGuard = 0xA5;
    int32_t Number = 0x11223344;
    int32_t NumberGuard = 0x5A5A5A5A;
    double When = 1.5;
    double WhenGuard = 2.25;
    std::string Text = "default";
    // Stored under id 6, encoded, only while WithSecret is true.
    std::string Secret = "secret";
    TMvCollection<TItem> Items;
    TChild Child;
    std::vector<std::string> Lines{"first line"};
    // The exact-bytes writer tests clear this so record 6 is left out and every expected byte can
    // be built by hand.
    bool WithSecret = true;

    // One Describe serves both directions: the filer passed in either writes each field or looks
    // its id up and loads it.
    void Describe(TMvFiler& filer) override {
        filer.PropBoolean(1, Flag);
        filer.PropByte(2, Small);
        filer.PropInteger(3, Number);
        filer.PropDateTime(4, When);
        filer.PropString(5, Text);
        if (WithSecret)
            filer.PropEncodedString(6, Secret);
        filer.PropCollection(7, &Items);
        filer.PropComponent(8, &Child);
        filer.PropStrings(9, &Lines);
    }
};

// Reads from the start of bytes; a string without even a set length is allowed.
void Load(TMvPersistent& object, const std::string& bytes) {
    TMvStream stream(bytes);
    object.LoadFromStream(stream);
}

std::string Save(TMvPersistent& object) {
    TMvStream stream;
    object.SaveToStream(stream);
    return stream.Data;
}

void ExpectGuardsIntact(const TSample& s) {
    EXPECT_EQ(s.SmallGuard, 0xA5);
    EXPECT_EQ(s.NumberGuard, 0x5A5A5A5A);
    EXPECT_EQ(s.WhenGuard, 2.25);
}

// The bytes one TItem writes: its three records in Describe's order.
std::string ItemSet(const std::string& name, bool enabled, int32_t value) {
    return Set(Rec(1, name) + Rec(2, Byte(enabled ? 1 : 0)) + Rec(3, Int32(value)));
}

// ---- writer ----

TEST(MvClassesWriter, LengthPrefixFormsAtTheBoundary) {
    // Lengths up to 254 take one byte. From 255 on, the prefix is 0xFF followed by four
    // little-endian bytes, so 255 itself never appears as a one-byte length. For example, 70000 is
    // 0x00011170 and gives 70 11 01 00.
    struct TCase {
        size_t Length;
        std::string Prefix;
    };
    const std::vector<TCase> cases = {
        {0, std::string("\x00", 1)},
        {1, "\x01"},
        {254, "\xFE"},
        {255, std::string("\xFF\xFF\x00\x00\x00", 5)},
        {256, std::string("\xFF\x00\x01\x00\x00", 5)},
        {70000, std::string("\xFF\x70\x11\x01\x00", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Length);
        std::string data(c.Length, 'q');
        TMvStream stream;
        TMvWriter::WriteBlock(stream, data.data(), data.size());
        EXPECT_EQ(stream.Data, c.Prefix + data);

        TMvStream recordStream;
        TMvWriter writer(recordStream);
        std::string value = data;
        // A string record is its id, then the same prefix WriteBlock writes, then the bytes.
        writer.PropString(9, value);
        EXPECT_EQ(recordStream.Data, "\x09" + c.Prefix + data);

        // And the reader takes the same string back out of a record set.
        TMvStream setStream(Set(recordStream.Data));
        TMvReader reader(setStream);
        std::string back = "unchanged";
        reader.PropString(9, back);
        EXPECT_EQ(back, data);
    }
}

TEST(MvClassesWriter, WritesEveryRecordKindExactly) {
    TSample s;
    // Leaves record 6 out, so every byte of the expected set can be built here.
    s.WithSecret = false;
    s.Flag = true;
    s.Small = 200;
    s.Number = -2;
    s.When = 45000.75;
    s.Text = "Привет";
    // The first item keeps Enabled false and Value -1, which ItemSet("one", false, -1) expects.
    s.Items.Add().Name = "one";
    auto& second = s.Items.Add();
    second.Name = "two";
    second.Enabled = true;
    second.Value = 300;
    // An empty string is still written, as a record of length zero.
    s.Child.Text = "";
    s.Child.Number = 0x01020304;
    s.Lines = {"a", "", "ccc"};

    // Records follow Describe's order with 6 absent. The collection record holds two item sets
    // back to back, and the list record gives each string its own length, the empty one a zero
    // length.
    std::string expected =
        Set(Rec(1, Byte(1)) + Rec(2, Byte(200)) + Rec(3, Int32(-2)) + Rec(4, Double(45000.75)) +
            Rec(5, "Привет") + Rec(7, ItemSet("one", false, -1) + ItemSet("two", true, 300)) +
            // A component record is the id followed directly by its record set.
            Byte(8) + Set(Rec(1, "") + Rec(2, Int32(0x01020304))) +
            Rec(9, Len(1) + "a" + Len(0) + Len(3) + "ccc"));
    EXPECT_EQ(Save(s), expected);
}

TEST(MvClassesWriter, EmptyCollectionAndEmptyListAreRecordsOfLengthZero) {
    TSample s;
    s.WithSecret = false;
    s.Lines.clear();
    std::string bytes = Save(s);
    // Searched as byte pairs anywhere in the output, since their positions depend on the records
    // before them.
    EXPECT_NE(bytes.find(std::string("\x07\x00", 2)), std::string::npos);
    EXPECT_NE(bytes.find(std::string("\x09\x00", 2)), std::string::npos);

    // back starts with one default line and one added item, which the zero-length records must
    // both clear.
    TSample back;
    ASSERT_FALSE(back.Lines.empty());
    back.Items.Add();
    Load(back, bytes);
    EXPECT_TRUE(back.Lines.empty());
    EXPECT_EQ(back.Items.Count(), 0u);
}

TEST(MvClassesWriter, EncodedStringIsStoredEncodedAndReadsBack) {
    const std::vector<std::string> values = {"", "x", "123456789", "Пароль-с-кириллицей",
                                             std::string(300, 'p')};
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        TSample s;
        s.Secret = value;
        std::string bytes = Save(s);

        // Reading record 6 as a plain string gives the stored bytes, still encoded.
        TMvStream stream(bytes);
        TMvReader reader(stream);
        std::string stored;
        reader.PropString(6, stored);
        // The encoded form is two bytes longer than the value, and at least ten: "" and "x" give
        // 10, the nine digits give 11, and the 300 bytes give 302.
        EXPECT_EQ(stored.size(), std::max<size_t>(10, value.size() + 2));
        if (value.size() >= 4) {
            EXPECT_EQ(stored.find(value), std::string::npos) << "stored in plain";
        }
        // DecodeString recovers the value, just as loading into TSample does.
        EXPECT_EQ(DecodeString(stored), value);

        TSample back;
        Load(back, bytes);
        EXPECT_EQ(back.Secret, value);
    }
}

TEST(MvClassesWriter, FullRoundTripKeepsEveryField) {
    // Edge values: the lowest int32, a negative fraction, and strings past 254 bytes so long-form
    // lengths are used.
    TSample s;
    s.Flag = true;
    s.Small = 0;
    s.Number = INT32_MIN;
    s.When = -0.5;
    s.Text = std::string(1000, 'z');
    s.Secret = "pw";
    for (int i = 0; i < 3; ++i) {
        auto& item = s.Items.Add();
        item.Name = "item" + std::to_string(i);
        item.Value = i * 1000;
        item.Enabled = i % 2 == 1;
    }
    s.Child.Text = "nested";
    s.Child.Number = 77;
    s.Lines = {std::string(400, 'l'), "", "end"};

    TSample back;
    // A stale item that loading the saved collection must replace, leaving exactly three.
    back.Items.Add().Name = "stale";
    Load(back, Save(s));
    EXPECT_EQ(back.Flag, true);
    EXPECT_EQ(back.Small, 0);
    EXPECT_EQ(back.Number, INT32_MIN);
    EXPECT_EQ(back.When, -0.5);
    EXPECT_EQ(back.Text, s.Text);
    EXPECT_EQ(back.Secret, "pw");
    ASSERT_EQ(back.Items.Count(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back.Items.Items(i).Name, s.Items.Items(i).Name);
        EXPECT_EQ(back.Items.Items(i).Value, s.Items.Items(i).Value);
        EXPECT_EQ(back.Items.Items(i).Enabled, s.Items.Items(i).Enabled);
    }
    EXPECT_EQ(back.Child.Text, "nested");
    EXPECT_EQ(back.Child.Number, 77);
    EXPECT_EQ(back.Lines, s.Lines);
    ExpectGuardsIntact(back);
}

// ---- reader on hand-built bytes ----

TEST(MvClassesReader, ReadsHandBuiltRecordsInAnyOrder) {
    // The records come in reverse order, and so do the child's; the reader finds each one by id,
    // not by position.
    std::string bytes =
        Set(Rec(9, Len(2) + "l1" + Len(2) + "l2") + Byte(8) + Set(Rec(2, Int32(-9)) + Rec(1, "kid")) +
            Rec(7, ItemSet("a", true, 1) + ItemSet("b", false, 2)) + Rec(5, "text") + Rec(4, Double(3.25)) +
            Rec(3, Int32(123456)) + Rec(2, Byte(9)) + Rec(1, Byte(1)) + Rec(6, EncodeString("pass")));
    TSample s;
    Load(s, bytes);
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.Small, 9);
    EXPECT_EQ(s.Number, 123456);
    EXPECT_EQ(s.When, 3.25);
    EXPECT_EQ(s.Text, "text");
    EXPECT_EQ(s.Secret, "pass");
    ASSERT_EQ(s.Items.Count(), 2u);
    EXPECT_EQ(s.Items.Items(0).Name, "a");
    EXPECT_TRUE(s.Items.Items(0).Enabled);
    EXPECT_EQ(s.Items.Items(1).Value, 2);
    EXPECT_EQ(s.Child.Text, "kid");
    EXPECT_EQ(s.Child.Number, -9);
    EXPECT_EQ(s.Lines, (std::vector<std::string>{"l1", "l2"}));
    ExpectGuardsIntact(s);
}

TEST(MvClassesReader, LastOccurrenceOfAnIdWins) {
    TSample s;
    // Ids 3 and 5 each appear twice, and the later value is the one kept.
    Load(s, Set(Rec(3, Int32(1)) + Rec(5, "first") + Rec(3, Int32(2)) + Rec(5, "second")));
    EXPECT_EQ(s.Number, 2);
    EXPECT_EQ(s.Text, "second");
}

TEST(MvClassesReader, UnknownIdsAreSkippedWhateverTheirLength) {
    TSample s;
    // Ids 200, 0 and 255 belong to no field and are passed over by their stored length. One of
    // them is 300 bytes long and uses the long prefix, and an empty one ends the set.
    Load(s, Set(Rec(200, "junk") + Rec(3, Int32(10)) + Rec(0, std::string(300, '\x05')) + Rec(5, "after") +
                Rec(255, "")));
    EXPECT_EQ(s.Number, 10);
    EXPECT_EQ(s.Text, "after");
}

TEST(MvClassesReader, MissingIdsKeepDefaults) {
    TSample s;
    // Added beforehand; it must survive because record 7 is absent.
    s.Items.Add().Name = "kept";
    Load(s, Set(Rec(1, Byte(1))));
    EXPECT_TRUE(s.Flag);
    EXPECT_EQ(s.Small, 7);
    EXPECT_EQ(s.Number, 0x11223344);
    EXPECT_EQ(s.When, 1.5);
    EXPECT_EQ(s.Text, "default");
    EXPECT_EQ(s.Secret, "secret");
    ASSERT_EQ(s.Items.Count(), 1u); // a missing collection record leaves the items
    EXPECT_EQ(s.Items.Items(0).Name, "kept");
    EXPECT_EQ(s.Child.Text, "child");
    EXPECT_EQ(s.Lines, (std::vector<std::string>{"first line"}));
}

TEST(MvClassesReader, EmptyRecordSetChangesNothing) {
    TSample s;
    // A set of length zero, then a stream with no length at all; neither changes a field.
    Load(s, Set(""));
    EXPECT_EQ(s.Number, 0x11223344);
    EXPECT_EQ(s.Text, "default");
    TSample t;
    Load(t, ""); // not even a length
    EXPECT_EQ(t.Text, "default");
}

TEST(MvClassesReader, AnyNonZeroByteReadsAsTrue) {
    for (uint8_t b : {uint8_t(1), uint8_t(2), uint8_t(0x80), uint8_t(0xFF)}) {
        SCOPED_TRACE(static_cast<int>(b));
        TSample s;
        Load(s, Set(Rec(1, Byte(b))));
        EXPECT_TRUE(s.Flag);
    }
    TSample s;
    s.Flag = true;
    // Only a zero byte reads as false.
    Load(s, Set(Rec(1, Byte(0))));
    EXPECT_FALSE(s.Flag);
}

TEST(MvClassesReader, ShortFixedRecordReplacesOnlyLowOrderBytes) {
    TSample s;
    // A one-byte record for the four-byte Number replaces just its lowest byte, so 0x11223344
    // becomes 0x11223305. A zero-length record for Small leaves it at 7.
    Load(s, Set(Rec(3, "\x05") + Rec(2, "")));
    EXPECT_EQ(s.Number, 0x11223305);
    EXPECT_EQ(s.Small, 7);
    ExpectGuardsIntact(s);
}

TEST(MvClassesReader, LongFixedRecordNeverOverrunsTheField) {
    TSample s;
    // Each fixed field takes only its own width from an over-long record: Small the first of four
    // bytes, Number the first int32, When the first double, and Flag the first of 64 zero bytes.
    // The rest of each record is skipped.
    Load(s, Set(Rec(2, "\x01\x02\x03\x04") + Rec(3, Int32(0x0A0B0C0D) + Int32(-1)) +
                Rec(4, Double(8.5) + Double(99.0)) + Rec(1, std::string(64, '\x00')) + Rec(5, "ok")));
    EXPECT_EQ(s.Small, 1);
    EXPECT_EQ(s.Number, 0x0A0B0C0D);
    EXPECT_EQ(s.When, 8.5);
    EXPECT_FALSE(s.Flag);
    EXPECT_EQ(s.Text, "ok"); // and the records after the long ones are still found
    ExpectGuardsIntact(s);
}

TEST(MvClassesReader, NegativeStoredLengthCountsAsZero) {
    // Record 3 claims -1 bytes: read as empty, and the next byte starts the next record.
    TSample s;
    // A stored length of 0xFFFFFFFF, which is -1 as a signed 32-bit value.
    std::string records = Byte(3) + RawLen32(0xFFFFFFFF) + Rec(5, "ok");
    Load(s, Set(records));
    EXPECT_EQ(s.Number, 0x11223344);
    EXPECT_EQ(s.Text, "ok");

    TMvStream negative(RawLen32(0x80000000));
    // 0x80000000, the lowest int32, is negative too and reads as zero.
    EXPECT_EQ(TMvReader::ReadLength(negative), 0u);

    // A set claiming a negative length holds no records.
    TSample t;
    // The set's own length is negative, so the record after it is never read.
    Load(t, RawLen32(0xFFFFFFFE) + Rec(5, "ignored"));
    EXPECT_EQ(t.Text, "default");
}

TEST(MvClassesReader, HugeClaimedLengthsStopAtTheEndOfTheStream) {
    struct TCase {
        const char* Name;
        std::string Bytes;
    };
    // Each case has a complete record 3 first, then a length near 0x7FFFFFFF that reaches far past
    // the end of the stream. The length is claimed by the set itself or by a record of one of the
    // other kinds.
    const std::vector<TCase> cases = {
        {"set", RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Rec(5, "s")},
        {"string", Set(Rec(3, Int32(4))) + "\x05" + RawLen32(0x7FFFFFFF) + "abc"},
        {"string inside set",
         RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Byte(5) + RawLen32(0x7FFFFFF0) + "abc"},
        {"collection", RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Byte(7) + RawLen32(0x7FFFFFFF) +
                           RawLen32(0x7FFFFFFF) + Rec(1, "n")},
        {"strings", RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Byte(9) + RawLen32(0x7FFFFFFF) +
                        RawLen32(0x7FFFFFFF) + "xy"},
        {"component", RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Byte(8) + RawLen32(0x7FFFFFFF) + Byte(1) +
                          RawLen32(0x7FFFFFFF) + "k"},
        {"fixed", RawLen32(0x7FFFFFFF) + Rec(3, Int32(4)) + Byte(4) + RawLen32(0x7FFFFFFF) + "\x01\x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSample s;
        Load(s, c.Bytes);
        EXPECT_EQ(s.Number, 4); // the complete record before the damage is read
        // Whatever the claimed lengths, the item and line counts may not exceed the stream's size.
        EXPECT_LE(s.Items.Count(), c.Bytes.size());
        EXPECT_LE(s.Lines.size(), c.Bytes.size());
        ExpectGuardsIntact(s);
    }
}

TEST(MvClassesReader, TruncatedStreamReadsWhatIsComplete) {
    TSample full;
    full.Number = 99;
    full.Text = "complete";
    full.Items.Add().Name = "x";
    full.Child.Number = 3;
    std::string bytes = Save(full);

    // Cutting anywhere must neither crash nor loop.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        TSample s;
        Load(s, bytes.substr(0, cut));
        // Whatever a cut leaves, no fixed-width field may spill into its guard.
        ExpectGuardsIntact(s);
    }

    // Records that lie wholly before the cut are read.
    std::string records =
        Rec(3, Int32(42)) + Rec(5, "whole") + Rec(7, ItemSet("i", true, 8) + ItemSet("j", true, 9));
    std::string set = Set(records);
    // Item j's last record is id 3, a length of 4, and the four bytes of 9. Cutting three bytes
    // leaves one byte of that value, while item i lies wholly before the cut.
    std::string cutInSecondItem = set.substr(0, set.size() - 3);
    TSample s;
    Load(s, cutInSecondItem);
    EXPECT_EQ(s.Number, 42);
    EXPECT_EQ(s.Text, "whole");
    // Item j may or may not appear, so only item i is checked.
    ASSERT_GE(s.Items.Count(), 1u);
    EXPECT_EQ(s.Items.Items(0).Name, "i");
    EXPECT_EQ(s.Items.Items(0).Value, 8);
}

TEST(MvClassesReader, CollectionRecordOfLengthZeroEmptiesTheCollection) {
    TSample s;
    s.Items.Add();
    s.Items.Add();
    Load(s, Set(Rec(7, "")));
    EXPECT_EQ(s.Items.Count(), 0u);
}

TEST(MvClassesReader, ItemsMissingRecordsTakeTheirDefaults) {
    TSample s;
    // The first item's set is empty and the second holds only record 3.
    Load(s, Set(Rec(7, Set("") + Set(Rec(3, Int32(5))))));
    ASSERT_EQ(s.Items.Count(), 2u);
    EXPECT_EQ(s.Items.Items(0).Value, -1);
    EXPECT_EQ(s.Items.Items(0).Name, "");
    EXPECT_EQ(s.Items.Items(1).Value, 5);
}

TEST(MvClassesReader, EncodedStringShorterThanTwoBytesIsEmpty) {
    TSample s;
    Load(s, Set(Rec(6, "\x01")));
    EXPECT_EQ(s.Secret, "");
}

TEST(MvClassesReader, MutatedInputNeverCrashes) {
    TSample seed;
    seed.Text = std::string(300, 't');
    seed.Secret = "pw";
    for (int i = 0; i < 3; ++i)
        seed.Items.Add().Name = "item" + std::to_string(i);
    seed.Lines = {"a", std::string(260, 'b')};
    const std::string valid = Save(seed);

    // A fixed seed, so every run feeds the same 2000 inputs and a failing round can be replayed.
    std::mt19937 random(20240611u);
    // Returns 0 to n-1; n must be at least 1.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    // Bytes near the reader's edges: 0 and 1, the ids 7, 8 and 9 of TSample's nested records, 0x7F
    // and 0x80 on either side of the sign bit, and 0xFE and 0xFF around the long-length marker.
    const char edgeBytes[] = {'\x00', '\x01', '\x07', '\x08', '\x09', '\x7F', '\x80', '\xFE', '\xFF'};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        // Every tenth round is up to 63 random bytes. Every other round makes one to six edits to
        // a valid save: overwrite a byte with any value or with an edge byte, insert a random
        // four-byte length, or truncate.
        if (round % 10 == 0) {
            bytes.resize(pick(64));
            for (char& c : bytes)
                c = static_cast<char>(pick(256));
        } else {
            bytes = valid;
            const size_t edits = 1 + pick(6);
            // Stops once a truncation leaves nothing, which keeps pick's range from being empty.
            for (size_t e = 0; e < edits && !bytes.empty(); ++e) {
                switch (pick(4)) {
                case 0:
                    bytes[pick(bytes.size())] = static_cast<char>(pick(256));
                    break;
                case 1:
                    bytes[pick(bytes.size())] = edgeBytes[pick(sizeof edgeBytes)];
                    break;
                case 2:
                    bytes.insert(pick(bytes.size()), RawLen32(static_cast<uint32_t>(random())));
                    break;
                default:
                    bytes.resize(pick(bytes.size()));
                    break;
                }
            }
        }
        TSample s;
        Load(s, bytes);
        ASSERT_LE(s.Items.Count(), bytes.size()) << "round " << round;
        // One more than the size, because TSample starts with one line, which a stream without
        // record 9 keeps.
        ASSERT_LE(s.Lines.size(), bytes.size() + 1) << "round " << round; // one line by default
        ASSERT_EQ(s.NumberGuard, 0x5A5A5A5A) << "round " << round;
        ASSERT_EQ(s.WhenGuard, 2.25) << "round " << round;
        ASSERT_EQ(s.SmallGuard, 0xA5) << "round " << round;
    }
}

// ---- collection and component basics ----

TEST(MvClassesCollection, FindByNameIsExactAndFindsTheFirst) {
    TMvCollection<TItem> items;
    items.Add().Name = "Alpha";
    items.Add().Name = "alpha";
    auto& dup = items.Add();
    dup.Name = "alpha";
    // Two items are named alpha, and the earlier one, at index 1, is returned; the match is
    // case-sensitive.
    EXPECT_EQ(items.FindByName("alpha"), &items.Items(1));
    EXPECT_EQ(items.FindByName("Alpha"), &items.Items(0));
    EXPECT_EQ(items.FindByName("ALPHA"), nullptr);
    // No item has an empty name, so none matches.
    EXPECT_EQ(items.FindByName(""), nullptr);
}

TEST(MvClassesComponent, SetActiveCallsStartOrStop) {
    struct TCounting : TMvComponent {
        int Starts = 0, Stops = 0;
        void Start() override { ++Starts; }
        void Stop() override { ++Stops; }
    } c;
    // Each call is passed on even when the state does not change, so two calls with true mean two
    // starts.
    c.SetActive(true);
    c.SetActive(true);
    c.SetActive(false);
    EXPECT_EQ(c.Starts, 2);
    EXPECT_EQ(c.Stops, 1);
}

} // namespace
} // namespace mv
