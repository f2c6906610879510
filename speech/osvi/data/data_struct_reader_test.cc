// The engine's record framework through three small records that hold every
// kind of field: scalars, arrays sized by other fields, and nested, optional
// and union records.
#include "speech/osvi/data/data_struct_reader.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace speech_data {
namespace {

using qel_testing::Bytes;
using qel_testing::EngineRecordWriter;

// The smallest record of the tests, used as array element, nested record, optional record and
// union member. It pairs a defaulted field with a required one, so a Leaf whose count byte is 0
// gets a = 7 and then fails with "b has not been set yet.".
class Leaf : public DataStruct {
 public:
  // ClearFields has to run in the destructor of the concrete class: the table's accessors cast the
  // DataStruct to Leaf and touch its members, which are gone by the time the base destructor runs.
  ~Leaf() override { ClearFields(kTable, this); }
  bool Read(InputStream* stream) override { return ReadFields(kTable, this, stream); }
  int16_t a = 0;
  float b = 0.0f;
  static const DataField kFields[];
  static const RecordTable kTable;
};
const DataField Leaf::kFields[] = {
    DS_SCALAR(Leaf, 1, a).Default(7),
    DS_SCALAR(Leaf, 2, b).Required(),
};
// Has to follow the definition of kFields: the class declares that array without a bound, and
// DS_TABLE deduces the number of fields from the complete array type.
const RecordTable Leaf::kTable = DS_TABLE("Leaf", Leaf::kFields);

// A record without required fields, so the single byte 0 is a valid Twig and gives c = 9. As the
// second union member it differs in type from Leaf.
class Twig : public DataStruct {
 public:
  ~Twig() override { ClearFields(kTable, this); }
  bool Read(InputStream* stream) override { return ReadFields(kTable, this, stream); }
  uint8_t c = 0;
  static const DataField kFields[];
  static const RecordTable kTable;
};
const DataField Twig::kFields[] = {DS_SCALAR(Twig, 1, c).Default(9)};
const RecordTable Twig::kTable = DS_TABLE("Twig", Twig::kFields);

// One scalar for each supported width, plus a bool and two required fields. The initial member
// values differ from the table's defaults, so a default that was not applied shows up.
class Scalars : public DataStruct {
 public:
  ~Scalars() override { ClearFields(kTable, this); }
  bool Read(InputStream* stream) override { return ReadFields(kTable, this, stream); }
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  float f32 = 0.0f;
  bool flag = false;
  uint8_t must = 0;
  uint8_t also_must = 0;
  static const DataField kFields[];
  static const RecordTable kTable;
};
// Integer defaults travel through the int64 default_int, which is why 4000000000 survives for u32
// although it does not fit in int32. The field with id 9 is listed before the one with id 8 on
// purpose: end-of-record checks follow this order, not the ids.
const DataField Scalars::kFields[] = {
    DS_SCALAR(Scalars, 1, u8).Default(3),
    DS_SCALAR(Scalars, 2, i16).Default(-2),
    DS_SCALAR(Scalars, 3, u16).Default(65535),
    DS_SCALAR(Scalars, 4, i32).Default(-4),
    DS_SCALAR(Scalars, 5, u32).Default(4000000000u),
    DS_SCALAR(Scalars, 6, f32).Default(0.5f),
    DS_SCALAR(Scalars, 7, flag).Default(true),
    DS_SCALAR(Scalars, 9, must).Required(),
    DS_SCALAR(Scalars, 8, also_must).Required(),
};
const RecordTable Scalars::kTable = DS_TABLE("Scalars", Scalars::kFields);

// Declared ahead of the table, which takes its address; the body follows once the table is
// defined.
int64_t ShortsCount(const DataStruct* record);

// One array of each kind, nearly all sized by `count`. The arrays are owned by the record and
// freed through the table, so a read that fails halfway leaves nothing for the caller to release.
class Arrays : public DataStruct {
 public:
  ~Arrays() override { ClearFields(kTable, this); }
  bool Read(InputStream* stream) override { return ReadFields(kTable, this, stream); }
  int32_t count = 0;
  uint16_t version = 0;
  uint8_t width = 0;
  float* floats = nullptr;
  int16_t* shorts = nullptr;
  uint8_t* bytes = nullptr;
  Leaf* leaves = nullptr;
  Leaf** leaf_pointers = nullptr;
  // Number of entries leaf_pointers was made with. Clearing walks this many entries and not
  // `count`, so it stays right when `count` has been reset to its default or overwritten since. It
  // goes back to 0 whenever the array is freed.
  size_t leaf_pointer_count = 0;
  // Holds count * width elements, so both factors are needs of this field and a width of 0 makes
  // it legal to leave out.
  float* grid = nullptr;
  static const DataField kFields[];
  static const RecordTable kTable;
};
// Needs and AlsoReads differ in strictness. `shorts` needs count to be read first, but may come
// before version, in which case the default version 1 sizes it; in both cases a later copy of the
// field fails the read. `bytes` is Required, so it must appear even when count is 0, while the
// arrays with a check text may be missing if their size is 0. The size expression of `grid` sits
// in parentheses because the macro would otherwise split it at the comma between its template
// arguments.
const DataField Arrays::kFields[] = {
    DS_SCALAR(Arrays, 1, count).Default(0),
    DS_SCALAR(Arrays, 2, version).Default(1),
    DS_SCALAR(Arrays, 8, width).Default(0),
    DS_ARRAY(Arrays, 3, floats, &CountOf<&Arrays::count>).Needs({1}).Check("0 == (this->count)"),
    DS_ARRAY(Arrays, 4, shorts, &ShortsCount)
        .Needs({1})
        .AlsoReads({2})
        .Check("0 == ((this->version <= 1) ? this->count : 0)"),
    DS_ARRAY(Arrays, 5, bytes, &CountOf<&Arrays::count>).Needs({1}).Required(),
    DS_STRUCT_ARRAY(Arrays, 6, leaves, &CountOf<&Arrays::count>)
        .Needs({1})
        .Check("0 == (this->count)"),
    DS_POINTER_ARRAY(Arrays, 7, leaf_pointers, leaf_pointer_count, &CountOf<&Arrays::count>)
        .Needs({1})
        .Check("0 == (this->count)"),
    DS_ARRAY(Arrays, 9, grid, (&ProductOf<&Arrays::count, &Arrays::width>))
        .Needs({1, 8})
        .Check("0 == (this->count * this->width)"),
};
const RecordTable Arrays::kTable = DS_TABLE("Arrays", Arrays::kFields);

// With count 2 and version absent, the default version 1 gives 2 elements; with version 2 the
// result is 0, and the array may be left out.
int64_t ShortsCount(const DataStruct* record) {
  const Arrays* r = static_cast<const Arrays*>(record);
  return r->version <= 1 ? r->count : 0;
}

class Holder;
// Hand-written operations for the optional Leaf. The bodies come after Holder, since they cast to
// it and need the complete class, while Holder's table needs the address of kOps.
struct OptionalLeafOps {
  static void Clear(DataStruct* record);
  static bool Read(DataStruct* record, InputStream* stream, size_t);
  static constexpr FieldOps kOps = {&Read, &Clear};
};

// Shows the three ways a record can own another: in place, through a typed pointer that may be
// null, and through a DataStruct pointer whose concrete type is named by a selector.
class Holder : public DataStruct {
 public:
  ~Holder() override { ClearFields(kTable, this); }
  bool Read(InputStream* stream) override { return ReadFields(kTable, this, stream); }
  // Has no clear operation in the table; as a plain member it is destroyed together with the
  // Holder.
  Leaf nested;
  Leaf* optional = nullptr;
  int32_t kind = 0;
  DataStruct* member = nullptr;
  // Selector value of the record in `member`, or -1 when there is none. `kind` cannot serve for
  // this, as its initial 0 already names the leaf.
  int32_t held = -1;
  static const UnionMember kMembers[];
  static const UnionOps kUnion;
  static const DataField kFields[];
  static const RecordTable kTable;
};
// Maps selector 0 to Leaf and 1 to Twig. Any other value, such as 5, fails the read, and the names
// appear in messages as "member.leaf".
const UnionMember Holder::kMembers[] = {Member<Leaf>(0, "leaf"), Member<Twig>(1, "twig")};
const UnionOps Holder::kUnion = MakeUnionOps<&Holder::member, &Holder::held>(Holder::kMembers);
// The union is listed before its selector, yet in the stream the selector has to come first,
// because Union() makes field 3 a need of field 4. `optional` is neither required nor checked, so
// a record may omit its id altogether.
const DataField Holder::kFields[] = {
    DS_NESTED(Holder, 1, nested),
    CustomOptional(2, "optional", &OptionalLeafOps::kOps),
    Union(4, "member", 3, &Holder::kUnion),
    DS_SCALAR(Holder, 3, kind).Required(),
};
const RecordTable Holder::kTable = DS_TABLE("Holder", Holder::kFields);

// The pointer is reset after the delete because Clear runs more than once on a record: before each
// read of the field and again from the destructor.
void OptionalLeafOps::Clear(DataStruct* record) {
  Holder* h = static_cast<Holder*>(record);
  delete h->optional;
  h->optional = nullptr;
}
// Clearing first lets a second copy replace the first without leaking it. The new Leaf is stored
// in the Holder before it is read, so that a failed read leaves it where the Holder's destructor
// frees it.
bool OptionalLeafOps::Read(DataStruct* record, InputStream* stream, size_t) {
  Clear(record);
  Holder* h = static_cast<Holder*>(record);
  h->optional = new Leaf;
  return h->optional->Read(stream);
}

// What one read said: its result and the texts of the log entries, each of
// which must be an error under "OsviData".
struct Outcome {
  bool ok;
  std::vector<std::string> log;
  // Stream position after the read. Comparing it with the writer's size proves that the record
  // consumed its bytes exactly.
  size_t tell;
};

Outcome ReadBytes(DataStruct* record, const Bytes& bytes) {
  base::AndroidLogCapture capture;
  // An empty vector may return a null data(), so an empty input is passed as a valid address with
  // length 0.
  static const uint8_t kNoBytes = 0;
  BufferInputStream stream(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  // Braced initializers are evaluated from left to right, so Tell() is taken after Read() has
  // finished. Parentheses or swapped members would lose that order.
  Outcome out{record->Read(&stream), {}, stream.Tell()};
  for (const base::CapturedLogEntry& e : capture.Take()) {
    EXPECT_EQ(e.tag, "OsviData") << e.text;
    EXPECT_EQ(e.priority, ANDROID_LOG_ERROR) << e.text;
    out.log.push_back(e.text);
  }
  return out;
}

using Log = std::vector<std::string>;

// Takes 9 bytes: the count 2, id 1 with two bytes and id 2 with four. It writes no id for the Leaf
// itself, so callers put one Id() before a single record and also one before a whole run of array
// elements.
void WriteLeaf(EngineRecordWriter* w, int16_t a, float b) {
  w->Begin();
  w->I16Field(1, a);
  w->F32Field(2, b);
  w->End();
}

// A Holder with a valid nested record and union member 0, for the cases
// that vary the rest.
void WriteHolderBase(EngineRecordWriter* w) {
  w->Id(1);
  WriteLeaf(w, 1, 1.0f);
  // The selector goes before id 4, or the union would fail on its missing dependency.
  w->I32Field(3, 0);
  w->Id(4);
  WriteLeaf(w, 2, 2.0f);
}

TEST(DataStructReader, ScalarsReadEveryWidthLittleEndianAndUnaligned) {
  EngineRecordWriter w;
  w.Begin();
  // Starting with the last two ids shows that order is free, and the offsets become uneven: the
  // uint16 payload lies at byte 11, the int32 at 14 and the uint32 at 19.
  w.U8Field(9, 1);
  w.U8Field(8, 1);
  w.U8Field(1, 200);
  w.I16Field(2, -300);
  w.U16Field(3, 40000);
  w.I32Field(4, -70000);
  w.U32Field(5, 0xFFFFFFF0u);
  w.F32Field(6, -1.25f);
  w.U8Field(7, 2);  // any nonzero byte is true
  w.End();
  Scalars s;
  Outcome out = ReadBytes(&s, w.bytes());
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.tell, w.size());
  EXPECT_EQ(s.u8, 200);
  EXPECT_EQ(s.i16, -300);
  EXPECT_EQ(s.u16, 40000);
  EXPECT_EQ(s.i32, -70000);
  EXPECT_EQ(s.u32, 0xFFFFFFF0u);
  EXPECT_EQ(s.f32, -1.25f);
  EXPECT_TRUE(s.flag);
  // EXPECT_TRUE would also accept a bool whose stored byte is 2. Copying the byte out shows that
  // the reader normalized it to 1.
  uint8_t flag_byte;
  std::memcpy(&flag_byte, &s.flag, 1);
  EXPECT_EQ(flag_byte, 1);
}

TEST(DataStructReader, AbsentScalarsTakeTheirDefaultsAndALaterCopyWins) {
  EngineRecordWriter w;
  w.Begin();
  w.U8Field(8, 1);
  w.U8Field(9, 1);
  w.I16Field(2, 5);
  w.I16Field(2, 6);
  w.End();
  Scalars s;
  // Values other than the defaults, so the test fails if the reader merely leaves absent fields
  // alone.
  s.u8 = 99;
  s.flag = false;
  ASSERT_TRUE(ReadBytes(&s, w.bytes()).ok);
  EXPECT_EQ(s.u8, 3);
  EXPECT_EQ(s.i16, 6);
  EXPECT_EQ(s.u16, 65535);
  EXPECT_EQ(s.i32, -4);
  EXPECT_EQ(s.u32, 4000000000u);
  EXPECT_EQ(s.f32, 0.5f);
  EXPECT_TRUE(s.flag);
}

TEST(DataStructReader, EmptyRecordFailsOnTheFirstRequiredFieldInDeclarationOrder) {
  Scalars s;
  // A count byte of 0, so no field is read and the end checks decide. `must` is reported although
  // its id 9 is higher than that of `also_must`, because it is declared first.
  Outcome out = ReadBytes(&s, {0});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({"must has not been set yet."}));
  Twig t;
  out = ReadBytes(&t, {0});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(t.c, 9);
}

TEST(DataStructReader, ArraysAreSizedByOtherFieldsAndPaddedFromTheStreamStart) {
  EngineRecordWriter w;
  w.Begin();
  w.I32Field(1, 2);
  // The id leaves the stream at byte 7 (count byte, 5 bytes of count field, id), so 9 bytes of
  // padding precede the floats at 16. They end at 24; the shorts follow at 32 and the bytes at 48.
  w.FloatArrayField(3, {1.5f, -2.5f});
  w.Int16ArrayField(4, {-1, 300});
  w.BytesField(5, {7, 8});
  // Records are not padded: the first Leaf follows the id directly, and the second follows the
  // first.
  w.Id(6);
  WriteLeaf(&w, 10, 0.25f);
  WriteLeaf(&w, 11, 0.5f);
  w.Id(7);
  WriteLeaf(&w, 12, 0.75f);
  WriteLeaf(&w, 13, 1.0f);
  w.End();
  Arrays a;
  Outcome out = ReadBytes(&a, w.bytes());
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.tell, w.size());
  EXPECT_EQ(a.floats[0], 1.5f);
  EXPECT_EQ(a.floats[1], -2.5f);
  // Alignment in memory, which is separate from the padding in the stream; the primitive array
  // operations ask for 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.floats) % 16, 0u);
  EXPECT_EQ(a.shorts[0], -1);
  EXPECT_EQ(a.shorts[1], 300);
  EXPECT_EQ(a.bytes[1], 8);
  EXPECT_EQ(a.leaves[1].a, 11);
  EXPECT_EQ(a.leaves[1].b, 0.5f);
  // Must hold before the entries are dereferenced below.
  ASSERT_EQ(a.leaf_pointer_count, 2u);
  EXPECT_EQ(a.leaf_pointers[0]->a, 12);
  EXPECT_EQ(a.leaf_pointers[1]->b, 1.0f);
  // width was absent and defaults to 0, so grid's size is 2 * 0 = 0 and its absence passes the
  // check.
  EXPECT_EQ(a.grid, nullptr);
}

// The padding before an array is what brings Tell() to a multiple of 16:
// 11 bytes when the array's id leaves Tell() at 21, none at 32. The padding
// bytes' values are not looked at.
TEST(DataStructReader, PaddingCountsFromTheStreamStart) {
  struct Case {
    int count_fields;    // 5 bytes each
    int version_fields;  // 3 bytes each
    int width_fields;    // 2 bytes each
    size_t tell_after_id;
  };
  // With the count byte and the id of the array, the first case gives 1 + 2*5 + 3*3 + 1 = 21
  // bytes, the second 1 + 5*5 + 3 + 2 + 1 = 32. Repeating a scalar is allowed here because nothing
  // that depends on it has been read yet.
  for (const Case& c : {Case{2, 3, 0, 21}, Case{5, 1, 1, 32}}) {
    EngineRecordWriter w;
    w.Begin();
    for (int i = 0; i < c.count_fields; ++i) w.I32Field(1, 1);
    // Version 2 makes the size of `shorts` 0, so the record can omit that array.
    for (int i = 0; i < c.version_fields; ++i) w.U16Field(2, 2);
    for (int i = 0; i < c.width_fields; ++i) w.U8Field(8, 0);
    w.Id(3);
    ASSERT_EQ(w.size(), c.tell_after_id);
    // The outer modulo turns 16 into 0 when the position is already a multiple of 16, as at 32.
    size_t padding = (16 - c.tell_after_id % 16) % 16;
    w.Raw(Bytes(padding, 0xEE));
    w.Raw({0x00, 0x00, 0x00, 0x40});  // 2.0
    // With count 1, bytes and both Leaf arrays have to be present too, or the end checks would
    // fail the record.
    w.BytesField(5, {9});
    w.Id(6);
    WriteLeaf(&w, 1, 1.0f);
    w.Id(7);
    WriteLeaf(&w, 1, 1.0f);
    w.End();
    Arrays a;
    Outcome out = ReadBytes(&a, w.bytes());
    ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
    EXPECT_EQ(out.tell, w.size());
    EXPECT_EQ(a.floats[0], 2.0f) << "padding " << padding;
    EXPECT_EQ(a.bytes[0], 9);
  }
  EXPECT_EQ((16 - 21 % 16) % 16, 11);
}

TEST(DataStructReader, ArrayOfSizeZeroReadsNothingAndTheNextFieldFollowsItsId) {
  EngineRecordWriter w;
  w.Begin();
  w.I32Field(1, 0);
  w.Id(3);
  // Directly follows id 3: an empty array has no padding either. Skipping to the next multiple of
  // 16 would swallow this id.
  w.Id(5);
  // Allowed after the arrays, since neither floats nor bytes depends on version.
  w.U16Field(2, 1);
  w.End();
  Arrays a;
  // A block left over from before the read. Reading the field with size 0 still has to free it and
  // leave null, and the sanitizer build would notice a leak or a double free.
  a.floats = static_cast<float*>(AllocAlignedWithPrefix(8, 16, 0));
  Outcome out = ReadBytes(&a, w.bytes());
  EXPECT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.tell, w.size());
  EXPECT_EQ(a.floats, nullptr);
  EXPECT_EQ(a.bytes, nullptr);
  EXPECT_EQ(a.version, 1);
}

// A table of malformed Arrays records and the messages each gives, in order.
TEST(DataStructReader, MalformedArrayRecordsFailWithTheirMessages) {
  // Each case writes only the fields between Begin() and End(). The log is compared whole, so the
  // order of messages counts: the innermost failure comes first, then the context added by its
  // callers.
  struct Case {
    const char* what;
    std::function<void(EngineRecordWriter*)> write;
    Log log;
  };
  const std::vector<Case> cases = {
      {"array before its count",
       [](EngineRecordWriter* w) { w->Id(3); },
       {"count has not been set yet, but is a dependency for floats."}},
      {"first missing dependency in the record's order",
       [](EngineRecordWriter* w) { w->Id(9); },
       {"count has not been set yet, but is a dependency for grid."}},
      {"second dependency missing",
       [](EngineRecordWriter* w) {
         // count satisfies the first need, so the message moves on to width. Its default of 0 does
         // not help: a need must have been read from the stream.
         w->I32Field(1, 1);
         w->Id(9);
       },
       {"width has not been set yet, but is a dependency for grid."}},
      {"missing array of nonzero size",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 2);
         // Given so that the required field is not what fails; floats is then the first missing
         // array in declaration order.
         w->BytesField(5, {1, 2});
       },
       {"Check failed: 0 == (this->count) (0 vs. 2)"}},
      {"missing required array, even of size 0",
       [](EngineRecordWriter* w) { w->I32Field(1, 0); },
       {"bytes has not been set yet."}},
      {"struct array element that fails",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 2);
         w->Id(6);
         WriteLeaf(w, 1, 1.0f);
         // A second element with a but without the required b. Its index, 1, appears in the
         // message.
         w->Begin();
         w->I16Field(1, 5);
         w->End();
       },
       {"b has not been set yet.", "Failed to read element 1 of a struct array",
        "Failed to read leaves"}},
      {"pointer array element that fails",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 2);
         w->Id(7);
         WriteLeaf(w, 1, 1.0f);
         // Built by hand: a Leaf announcing one field, whose id 99 is not in its table.
         w->Count(1);
         w->U8(99);
       },
       {"Unknown field id 99 in Leaf\n", "Failed to read element 1 of a struct array",
        "Failed to read leaf_pointers"}},
      {"negative size",
       [](EngineRecordWriter* w) {
         w->I32Field(1, -3);
         w->Id(3);
       },
       {"Size -3 of floats is out of range.", "Failed to read floats"}},
      {"a negative factor of a product",
       [](EngineRecordWriter* w) {
         // The product stops at the negative factor and returns -1, so the message shows -1 and
         // not -3 * 2 = -6.
         w->I32Field(1, -3);
         w->U8Field(8, 2);
         w->Id(9);
       },
       {"Size -1 of grid is out of range.", "Failed to read grid"}},
      {"size beyond int32",
       [](EngineRecordWriter* w) {
         // 16777216 * 255 = 4278190080 fits in the int64 product but exceeds the int32 limit of
         // 2147483647.
         w->I32Field(1, 16777216);
         w->U8Field(8, 255);
         w->Id(9);
       },
       {"Size 4278190080 of grid is out of range.", "Failed to read grid"}},
      {"array longer than the stream",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 1000000);
         w->Id(3);
       },
       {"Primitive array of 1000000 elements of 4 bytes is longer than the 0 bytes left.",
        "Failed to read floats"}},
      {"struct array longer than the stream",
       [](EngineRecordWriter* w) {
         // The elements' size in the stream is unknown in advance, but each takes at least its
         // count byte, so more elements than bytes left cannot be right.
         w->I32Field(1, 1000000);
         w->Id(6);
       },
       {"Array of 1000000 elements is longer than the 0 bytes left.", "Failed to read leaves"}},
      {"count given again after its array",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 1);
         w->FloatArrayField(3, {1.0f});
         // Accepting this would leave floats with one element under a count of 2.
         w->I32Field(1, 2);
       },
       {"count was set again after floats was read."}},
      {"count given again after its array, even unchanged",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 0);
         w->Id(3);
         // The rule looks at order, not at values: an equal count after an empty array fails as
         // well.
         w->I32Field(1, 0);
       },
       {"count was set again after floats was read."}},
      {"a field the size reads given again after the array",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 1);
         // Version 2 gives shorts the size 0. Going back to version 1 afterwards would call for
         // one element that was never read.
         w->U16Field(2, 2);
         w->Id(4);
         w->U16Field(2, 1);
       },
       {"version was set again after shorts was read."}},
      {"padding cut short",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 1);
         w->Id(3);
         // The 4 bytes left are enough for one float, so the size check passes; the failure comes
         // from the 9 bytes of padding needed at position 7.
         w->Raw({0, 0, 0, 0});
       },
       {"Tried to ignore more data than was provided in buffer.", "Failed to skip 9 bytes",
        "Failed to read floats"}},
      {"elements cut short",
       [](EngineRecordWriter* w) {
         w->I32Field(1, 1);
         w->Id(3);
         // Twelve bytes cover the 9 of padding and 3 of the float's 4, so the read fails in the
         // elements themselves.
         w->Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
       },
       {"Tried to read more data than was provided in buffer.",
        "Failed to read in primitive array.", "Failed to read floats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRecordWriter w;
    w.Begin();
    c.write(&w);
    w.End();
    // A new record per case. Its destructor frees whatever the failed read left behind, which the
    // cases with partly read arrays exercise.
    Arrays a;
    Outcome out = ReadBytes(&a, w.bytes());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

TEST(DataStructReader, NestedOptionalAndUnionRecords) {
  EngineRecordWriter w;
  w.Begin();
  WriteHolderBase(&w);
  w.Id(2);
  WriteLeaf(&w, 3, 3.0f);
  w.Id(2);
  WriteLeaf(&w, 4, 4.0f);  // a second copy replaces the first
  w.End();
  Holder h;
  Outcome out = ReadBytes(&h, w.bytes());
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(h.nested.a, 1);
  ASSERT_NE(h.optional, nullptr);
  EXPECT_EQ(h.optional->a, 4);
  EXPECT_EQ(h.held, 0);
  // The cast is valid because held is 0, the selector of Leaf.
  EXPECT_EQ(static_cast<Leaf*>(h.member)->b, 2.0f);

  EngineRecordWriter absent;
  absent.Begin();
  WriteHolderBase(&absent);
  absent.Id(2);
  absent.Absent();
  absent.End();
  Holder g;
  // Set beforehand so that the absent byte has something to replace: the reader must free it and
  // leave null.
  g.optional = new Leaf;
  out = ReadBytes(&g, absent.bytes());
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.tell, absent.size());
  EXPECT_EQ(g.optional, nullptr);
}

TEST(DataStructReader, MalformedHolderRecordsFailWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(EngineRecordWriter*)> write;
    Log log;
  };
  const std::vector<Case> cases = {
      {"nothing at all: the nested record first",
       [](EngineRecordWriter*) {},
       {"Not implemented yet"}},
      {"union and selector missing: the selector is named",
       [](EngineRecordWriter* w) {
         // The union stands before kind in the table, but without a selector the message names
         // kind instead of the union.
         w->Id(1);
         WriteLeaf(w, 1, 1.0f);
       },
       {"kind has not been set yet."}},
      {"union missing",
       [](EngineRecordWriter* w) {
         w->Id(1);
         WriteLeaf(w, 1, 1.0f);
         w->I32Field(3, 1);
       },
       {"Not implemented yet"}},
      {"union before its selector",
       [](EngineRecordWriter* w) { w->Id(4); },
       {"kind has not been set yet, but is a dependency for member."}},
      {"selector that names no member",
       [](EngineRecordWriter* w) {
         w->I32Field(3, 5);
         w->Id(4);
       },
       {"5 is not a valid union id for member"}},
      {"member that fails",
       [](EngineRecordWriter* w) {
         w->I32Field(3, 0);
         w->Id(4);
         // An empty Leaf: the selector is valid and the member is created, then fails for want of
         // b.
         w->Count(0);
       },
       {"b has not been set yet.", "Failed to read member.leaf"}},
      {"selector given again after the union",
       [](EngineRecordWriter* w) {
         WriteHolderBase(w);
         w->I32Field(3, 1);
       },
       {"kind was set again after member was read."}},
      {"nested record that fails",
       [](EngineRecordWriter* w) {
         w->Id(1);
         w->Count(0);
       },
       {"b has not been set yet.", "Failed to read nested"}},
      {"optional record cut off",
       [](EngineRecordWriter* w) {
         WriteHolderBase(w);
         // The id is the last byte, so the stream ends where the Leaf's count byte should be.
         w->Id(2);
       },
       {"Tried to read more data than was provided in buffer.",
        "Failed to read field_count for Leaf", "Failed to read optional"}},
      {"unknown id 200",
       [](EngineRecordWriter* w) { w->Id(200); },
       {"Unknown field id 200 in Holder\n"}},
      {"stream that ends inside a scalar",
       [](EngineRecordWriter* w) {
         w->Id(3);
         // One byte of the four that an int32 needs.
         w->U8(1);
       },
       {"Tried to read more data than was provided in buffer.", "Failed to read kind"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineRecordWriter w;
    w.Begin();
    c.write(&w);
    w.End();
    Holder h;
    Outcome out = ReadBytes(&h, w.bytes());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
  Holder empty;
  Outcome out = ReadBytes(&empty, {});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({"Tried to read more data than was provided in buffer.",
                          "Failed to read field_count for Holder"}));
  Holder cut;
  // Promises one field and ends before its id.
  out = ReadBytes(&cut, {1});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({"Tried to read more data than was provided in buffer.",
                          "Failed to read field_id for Holder"}));
}

}  // namespace
}  // namespace speech_data

#if defined(__SANITIZE_ADDRESS__)
// Requests that cannot be met answer null here, as they do without the
// sanitizer, so that the allocation-failure paths can run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace speech_data {
namespace {

// A stream that cannot tell how much is left, so that only the allocation
// itself can refuse a count.
class UnboundedStream : public BufferInputStream {
 public:
  using BufferInputStream::BufferInputStream;
  size_t Available() const override { return kUnknownSize; }
};

TEST(DataStructArrays, AllocationFailuresAreLoggedAndRefused) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  {
    base::AndroidLogCapture log;
    UnboundedStream stream(bytes, sizeof bytes);
    void* out = nullptr;
    // With elements of one byte the size is SIZE_MAX - 64, which has not wrapped around to a small
    // number, so it is the request as a whole that has to be refused.
    EXPECT_FALSE(ReadPrimitiveArray(&stream, &out, SIZE_MAX - 64, 1, 16));
    EXPECT_EQ(out, nullptr);
    std::vector<base::CapturedLogEntry> entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Failed to allocate memory for primitive array");
    EXPECT_EQ(stream.Tell(), 0u);
  }
  {
    base::AndroidLogCapture log;
    UnboundedStream stream(bytes, sizeof bytes);
    Leaf* leaves = nullptr;
    // A Leaf is larger than 4 bytes, so SIZE_MAX / 4 of them exceed what size_t can express; the
    // call has to report this as a failed allocation and leave the pointer null.
    EXPECT_FALSE(ReadStructArray(&stream, &leaves, SIZE_MAX / 4, fields_internal::HelperFor<Leaf>()));
    EXPECT_EQ(leaves, nullptr);
    Leaf** pointers = nullptr;
    EXPECT_FALSE(
        ReadPointerArray(&stream, &pointers, SIZE_MAX / 4, fields_internal::HelperFor<Leaf>()));
    EXPECT_EQ(pointers, nullptr);
    std::vector<base::CapturedLogEntry> entries = log.Take();
    // One entry for each of the two calls, checked before they are indexed.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Failed to allocate array");
    EXPECT_EQ(entries[1].text, "Failed to allocate array");
  }
}

}  // namespace
}  // namespace speech_data
