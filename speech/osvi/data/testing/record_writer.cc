/*
 * Gathers a record's entries in memory and writes them out in one pass, then offers byte-level
 * edits for finished files. The typed setters end in RawField, Array or BlobWithPadding, which,
 * like Raw, only append to entries_. Emit later walks header_ and entries_ and recurses into
 * nested records, with one shared output, so a blob's alignment can be worked out at any depth.
 * AppendModelId and the helpers after it work on finished bytes instead. Arguments the checks
 * reject abort the process through Misuse.
 */
#include "speech/osvi/data/testing/record_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/osvi/data/model_id.h"

namespace osvi_testing {
namespace {

[[noreturn]] void Misuse(const char* what) {
  std::fprintf(stderr, "record writer misuse: %s\n", what);
  std::abort();
}

// Checked before the cast, because 256 would wrap to 0 and name another field.
uint8_t IdByte(int id) {
  if (id < 0 || id > 255) Misuse("field ids are bytes");
  return static_cast<uint8_t>(id);
}

// Shifting makes the result independent of the host's byte order. Bits above `width` are dropped,
// so int16 -2 arrives as 0xFFFE and becomes FE FF. A width above 8 would shift by 64 or more,
// which is undefined.
Bytes LittleEndian(uint64_t bits, size_t width) {
  Bytes out(width);
  for (size_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  return out;
}

// `base` counts the bytes that precede `out` in the final output. With base 7, 6 bytes written and
// align 16, three zeros are added to reach 16. The alignment need not be a power of two, but 0
// would make the remainder undefined.
void PadTo(Bytes* out, size_t base, size_t align) {
  if (align == 0) Misuse("alignment 0");
  while ((base + out->size()) % align != 0) out->push_back(0);
}

}  // namespace

// `kind` decides which members Emit looks at; the others keep their defaults. Entries hold whole
// Records by value, so a nested record is a snapshot: changing it after adding it does not alter
// the parent.
struct Record::Entry {
  enum Kind { kValue, kRecords, kBlob, kRaw };
  explicit Entry(Kind k) : kind(k) {}
  Kind kind;
  uint8_t id = 0;
  Bytes bytes;                  // kValue, kBlob, kRaw
  std::vector<Record> records;  // kRecords
  size_t align = 1;             // kBlob
  size_t padding = 0;           // kBlob: zero bytes after the data
};

// Defaulted here and not in the header, since they need Entry to be complete to copy or destroy
// entries_.
Record::Record() = default;
Record::~Record() = default;
Record::Record(const Record&) = default;
Record& Record::operator=(const Record&) = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(Record&&) noexcept = default;

Record& Record::Header(int16_t value) {
  header_.push_back(value);
  return *this;
}

Record& Record::RawField(int id, const Bytes& value) {
  Entry e(Entry::kValue);
  e.id = IdByte(id);
  e.bytes = value;
  entries_.push_back(std::move(e));
  return *this;
}

Record& Record::I8(int id, int8_t v) { return RawField(id, LittleEndian(static_cast<uint8_t>(v), 1)); }
Record& Record::U8(int id, uint8_t v) { return RawField(id, LittleEndian(v, 1)); }
Record& Record::I16(int id, int16_t v) {
  return RawField(id, LittleEndian(static_cast<uint16_t>(v), 2));
}
Record& Record::U16(int id, uint16_t v) { return RawField(id, LittleEndian(v, 2)); }
Record& Record::I32(int id, int32_t v) {
  return RawField(id, LittleEndian(static_cast<uint32_t>(v), 4));
}
Record& Record::U32(int id, uint32_t v) { return RawField(id, LittleEndian(v, 4)); }
Record& Record::I64(int id, int64_t v) { return RawField(id, LittleEndian(static_cast<uint64_t>(v), 8)); }
Record& Record::U64(int id, uint64_t v) { return RawField(id, LittleEndian(v, 8)); }
// Copies the bit pattern, where a cast would convert the value: 1.0f is 0x3F800000, written 00 00
// 80 3F.
Record& Record::F32(int id, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return RawField(id, LittleEndian(bits, 4));
}

// One sub-record has the same bytes as an array of one, because Emit writes no element count for
// arrays.
Record& Record::Inline(int id, const Record& sub) { return Array(id, {sub}); }

// The 0xFF stands where a present record would have its count byte.
Record& Record::Absent(int id) { return RawField(id, {0xFF}); }

Record& Record::Array(int id, const std::vector<Record>& elements) {
  Entry e(Entry::kRecords);
  e.id = IdByte(id);
  e.records = elements;
  entries_.push_back(std::move(e));
  return *this;
}

Record& Record::BlobWithPadding(int id, const Bytes& data, size_t align, size_t padding) {
  Entry e(Entry::kBlob);
  e.id = IdByte(id);
  e.bytes = data;
  e.align = align;
  e.padding = padding;
  entries_.push_back(std::move(e));
  return *this;
}

Record& Record::Blob(int id, const Bytes& data, size_t align) {
  return BlobWithPadding(id, data, align, 0);
}

Record& Record::PaddedBlob(int id, const Bytes& data, size_t align, size_t elem_width) {
  if (elem_width == 0 || data.size() % elem_width != 0) Misuse("blob is not whole elements");
  size_t elements = data.size() / elem_width;
  // Three 4-byte elements need five more, so 20 zero bytes. Whole groups of eight, and empty data,
  // get none.
  size_t padding = (elements % 8 == 0 ? 0 : 8 - elements % 8) * elem_width;
  return BlobWithPadding(id, data, align, padding);
}

Record& Record::Int16Array(int id, const std::vector<int16_t>& values, size_t align) {
  Bytes data;
  for (int16_t v : values) {
    Bytes le = LittleEndian(static_cast<uint16_t>(v), 2);
    data.insert(data.end(), le.begin(), le.end());
  }
  return Blob(id, data, align);
}

Record& Record::Int8Array(int id, const std::vector<int8_t>& values, size_t align) {
  return Blob(id, Bytes(values.begin(), values.end()), align);
}

Record& Record::PaddedInt8Array(int id, const std::vector<int8_t>& values, size_t align) {
  return PaddedBlob(id, Bytes(values.begin(), values.end()), align, 1);
}

Record& Record::PaddedInt32Array(int id, const std::vector<int32_t>& values, size_t align) {
  Bytes data;
  for (int32_t v : values) {
    Bytes le = LittleEndian(static_cast<uint32_t>(v), 4);
    data.insert(data.end(), le.begin(), le.end());
  }
  return PaddedBlob(id, data, align, 4);
}

Record& Record::Text(int id, const std::string& text) {
  return Blob(id, Bytes(text.begin(), text.end()), 1);
}

Record& Record::Raw(const Bytes& bytes) {
  Entry e(Entry::kRaw);
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  return *this;
}

// Negative values must stay out: -1 in count_override_ means that no override is set. EntryCount()
// ignores the override.
Record& Record::Count(int count_byte) {
  if (count_byte < 0 || count_byte > 255) Misuse("the count is one byte");
  count_override_ = count_byte;
  return *this;
}

// An Array counts once however many elements it holds, and each of those elements writes its own
// count.
int Record::EntryCount() const {
  int n = static_cast<int>(header_.size());
  for (const Entry& e : entries_) n += e.kind == Entry::kRaw ? 0 : 1;
  return n;
}

void Record::Emit(Bytes* out, size_t base) const {
  // Testing for >= 0 lets Count(0) take effect. The limit is checked here because entries can be
  // added until the record is written.
  int count = count_override_ >= 0 ? count_override_ : EntryCount();
  if (count > 255) Misuse("more than 255 entries");
  out->push_back(static_cast<uint8_t>(count));
  for (int16_t h : header_) {
    Bytes le = LittleEndian(static_cast<uint16_t>(h), 2);
    out->insert(out->end(), le.begin(), le.end());
  }
  for (const Entry& e : entries_) {
    if (e.kind != Entry::kRaw) out->push_back(e.id);
    switch (e.kind) {
      case Entry::kValue:
      case Entry::kRaw:
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        break;
      case Entry::kRecords:
        // `base` is passed on unchanged: nested records append to the same `out`, whose size
        // already includes what their parents wrote. Adding that size to `base` would count those
        // bytes twice.
        for (const Record& r : e.records) r.Emit(out, base);
        break;
      case Entry::kBlob:
        // Leaves before PadTo, so an empty blob adds no gap. Empty data with explicit padding is
        // still aligned and gets its zeros.
        if (e.bytes.empty() && e.padding == 0) break;
        PadTo(out, base, e.align);
        out->insert(out->end(), e.bytes.begin(), e.bytes.end());
        out->insert(out->end(), e.padding, 0);
        break;
    }
  }
}

Bytes Record::ToBytes() const { return ToBytesAt(0); }

Bytes Record::ToBytesAt(size_t offset) const {
  // Emit into an output that starts `offset` bytes before the record.
  Bytes out;
  Emit(&out, offset);
  return out;
}

// `file` must start at the first byte of the whole output, since the alignment to 16 is measured
// from there. A 10-byte file with a 3-character text gets 254, two length bytes and 255 (14
// bytes), two zeros (16), the text (19) and the checksum (42).
void AppendModelId(Bytes* file, const std::string& text) {
  if (file->empty() || (*file)[0] > 253) Misuse("no room for two more fields");
  // The stored length covers text and checksum but not the alignment gap, and has to fit the
  // uint16 field.
  size_t id_length = text.size() + osvi::kModelIdChecksumBytes;
  if (id_length > UINT16_MAX) Misuse("model id too long");
  (*file)[0] = static_cast<uint8_t>((*file)[0] + 2);
  file->push_back(254);
  Bytes le = LittleEndian(id_length, 2);
  file->insert(file->end(), le.begin(), le.end());
  file->push_back(255);
  while (file->size() % 16 != 0) file->push_back(0);
  file->insert(file->end(), text.begin(), text.end());
  // Reserves the checksum's place so that the file has its final length, count and padding before
  // the checksum is computed over it.
  file->insert(file->end(), osvi::kModelIdChecksumBytes, 0);
  RefreshModelIdChecksum(file);
}

// Overwrites the tail in place and leaves the size alone. Call it after the last edit to the bytes
// before the checksum, or the id no longer matches them.
void RefreshModelIdChecksum(Bytes* file) {
  uint8_t checksum[osvi::kModelIdChecksumBytes];
  if (!osvi::ComputeModelId(file->data(), file->size(), checksum)) Misuse("file too short");
  std::memcpy(file->data() + file->size() - sizeof checksum, checksum, sizeof checksum);
}

// A length past the end is clamped and gives the whole input.
Bytes Prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n < bytes.size() ? n : bytes.size()));
}

// Any nonzero mask is sure to change the byte; a mask of 0 returns an equal copy.
Bytes CorruptByte(const Bytes& bytes, size_t index, uint8_t mask) {
  if (index >= bytes.size()) Misuse("corrupting past the end");
  Bytes out = bytes;
  out[index] = static_cast<uint8_t>(out[index] ^ mask);
  return out;
}

AlignedBytes::AlignedBytes(const Bytes& bytes) : size_(bytes.size()) {
  void* p = nullptr;
  // Asks for at least one byte because a zero-size request may yield a null pointer. size_ still
  // reports 0, and the copy below is skipped then, as an empty vector's data() may be null.
  if (posix_memalign(&p, 16, size_ == 0 ? 1 : size_) != 0) Misuse("out of memory");
  data_ = static_cast<uint8_t*>(p);
  if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
}

AlignedBytes::~AlignedBytes() { std::free(data_); }

}  // namespace osvi_testing
