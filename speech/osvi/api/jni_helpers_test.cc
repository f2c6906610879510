/*
 * Drives the osvi JNI helpers without a Java VM by passing them the JNIEnv of a FakeJniEnv. A
 * typical test registers fake classes, instances or arrays, calls a helper through fake.env(), and
 * then reads the fake's public state, such as the pending exception, the live global references or
 * the recorded array reads. A pending exception stays until something clears it, so a test that
 * goes on after an expected failure resets the flag itself, as a return to Java would. Helpers
 * that need no VM, such as the size, range and UTF-16 functions, are called directly with tables
 * of inputs. The last test exercises the fake itself, because the others are only as good as its
 * behaviour.
 */
#include "speech/osvi/api/jni_helpers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"

namespace {

using osvi_testing::FakeField;
using osvi_testing::FakeJniEnv;

// ---- exceptions ------------------------------------------------------------------

TEST(JniExceptionsTest, EachHelperRaisesItsClassWithTheMessage) {
  // Pairs a helper with the exception class it must raise, written with slashes as JNI's FindClass
  // expects.
  struct Case {
    void (*raise)(JNIEnv*, const char*);
    const char* class_name;
  };
  const Case cases[] = {
      {osvi::ThrowOutOfMemoryError, "java/lang/OutOfMemoryError"},
      {osvi::ThrowNoClassDefFoundError, "java/lang/NoClassDefFoundError"},
      {osvi::ThrowNoSuchFieldError, "java/lang/NoSuchFieldError"},
      {osvi::ThrowNoSuchMethodError, "java/lang/NoSuchMethodError"},
      {osvi::ThrowRuntimeException, "java/lang/RuntimeException"},
      {osvi::ThrowNullPointerException, "java/lang/NullPointerException"},
      {osvi::ThrowIllegalArgumentException, "java/lang/IllegalArgumentException"},
      {osvi::ThrowArrayIndexOutOfBoundsException, "java/lang/ArrayIndexOutOfBoundsException"},
      {osvi::ThrowIllegalStateException, "java/lang/IllegalStateException"},
      {osvi::ThrowUnsupportedOperationException, "java/lang/UnsupportedOperationException"},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so an exception left by one helper cannot satisfy the checks on
    // the next.
    FakeJniEnv fake;
    c.raise(fake.env(), "some text");
    EXPECT_TRUE(fake.pending) << c.class_name;
    EXPECT_EQ(fake.pending_class, c.class_name);
    EXPECT_EQ(fake.pending_message, "some text");
    EXPECT_TRUE(fake.misuse.empty());
  }
}

TEST(JniExceptionsTest, PendingErrorIsClearedBeforeOursIsRaised) {
  FakeJniEnv fake;
  // An exception is already pending when the helper runs. JNI allows only a few calls in that
  // state and looking up a class is not one of them, so the old error has to be cleared before the
  // new class is sought.
  fake.Raise("java/lang/NoSuchFieldError", "bytesConsumed");
  osvi::ThrowIllegalStateException(fake.env(), "ZelvarEndpointer has been closed");
  EXPECT_EQ(fake.pending_class, "java/lang/IllegalStateException");
  EXPECT_EQ(fake.pending_message, "ZelvarEndpointer has been closed");
  // The streamed misuse[0] is evaluated only when the expectation fails, which means the list has
  // an entry. On success the empty vector is never indexed.
  EXPECT_TRUE(fake.misuse.empty()) << fake.misuse[0];
}

TEST(JniExceptionsTest, MissingExceptionClassLeavesTheLookUpErrorPending) {
  FakeJniEnv fake;
  // Without its class the helper has nothing to throw. The failed lookup's own error stays
  // pending, and its message is the slashed class name instead of the caller's text "x".
  fake.classes.erase("java/lang/IllegalStateException");
  osvi::ThrowIllegalStateException(fake.env(), "x");
  EXPECT_EQ(fake.pending_class, "java/lang/NoClassDefFoundError");
  EXPECT_EQ(fake.pending_message, "java/lang/IllegalStateException");
}

TEST(JniExceptionsTest, FindClassOrThrowRaisesNoClassDefFoundErrorWithTheName) {
  FakeJniEnv fake;
  osvi_testing::FakeObject* present = fake.AddClass("com/zelvar/speech/osvi/ZelvarHotwordData", {}, true);
  // On success the result is the fake's own class object and no exception is raised.
  EXPECT_EQ(osvi::FindClassOrThrow(fake.env(), "com/zelvar/speech/osvi/ZelvarHotwordData"),
            reinterpret_cast<jclass>(present));
  EXPECT_FALSE(fake.pending);

  // The same fake is reused, so this also shows that the earlier success left nothing behind that
  // would hide the failure.
  EXPECT_EQ(osvi::FindClassOrThrow(fake.env(), "com/zelvar/speech/osvi/Missing"), nullptr);
  EXPECT_EQ(fake.pending_class, "java/lang/NoClassDefFoundError");
  EXPECT_EQ(fake.pending_message, "com/zelvar/speech/osvi/Missing");
  EXPECT_TRUE(fake.misuse.empty());
}

TEST(JniExceptionsTest, NullReferenceIsNullOrRefersToNull) {
  FakeJniEnv fake;
  EXPECT_TRUE(osvi::IsNullReference(fake.env(), nullptr));
  // A reference can refer to null without being a null pointer, as a weak global reference does
  // once its object is collected. Comparing the pointer with nullptr would not detect that.
  EXPECT_TRUE(osvi::IsNullReference(fake.env(), fake.NewClearedReference()));
  EXPECT_FALSE(osvi::IsNullReference(fake.env(), fake.NewInstance("java/lang/Object")));
}

// ---- handles --------------------------------------------------------------------

struct ExampleRecord {
  // The fields differ in size and the array comes last, so zeroing only the first few bytes of a
  // record would show up in the checks below.
  int64_t a;
  int32_t b;
  void* c;
  uint8_t d[24];
};

TEST(JniHandlesTest, RecordIsZeroedAndRoundTripsThroughItsHandle) {
  ExampleRecord* record = osvi::NewNativeRecord<ExampleRecord>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->a, 0);
  EXPECT_EQ(record->b, 0);
  EXPECT_EQ(record->c, nullptr);
  for (uint8_t byte : record->d) EXPECT_EQ(byte, 0);
  jlong handle = osvi::RecordToHandle(record);
  // A live record must never map to 0, because 0 is the value the handle checks reject as closed
  // or invalid.
  EXPECT_NE(handle, 0);
  EXPECT_EQ(osvi::RecordFromHandle<ExampleRecord>(handle), record);
  // The record is owned through a raw pointer, so it has to be released with the counterpart of
  // NewNativeRecord.
  osvi::FreeNativeRecord(record);
}

TEST(JniHandlesTest, HandleZeroRaisesTheClassSpecificError) {
  struct Case {
    // Selects the helper: false for classes that report being closed with IllegalStateException,
    // true for data classes that report being invalid with NullPointerException.
    bool data_class;
    const char* class_name;
    const char* exception;
    const char* message;
  };
  const Case cases[] = {
      {false, "DecimatingInputStream", "java/lang/IllegalStateException",
       "DecimatingInputStream has been closed"},
      {false, "EchoCancellingInputStream", "java/lang/IllegalStateException",
       "EchoCancellingInputStream has been closed"},
      {false, "ZelvarEndpointer", "java/lang/IllegalStateException",
       "ZelvarEndpointer has been closed"},
      {false, "ZelvarHotwordRecognizer", "java/lang/IllegalStateException",
       "ZelvarHotwordRecognizer has been closed"},
      {false, "ZelvarHotwordDataState", "java/lang/IllegalStateException",
       "ZelvarHotwordDataState has been closed"},
      {true, "ZelvarHotwordData", "java/lang/NullPointerException",
       "ZelvarHotwordData is not valid"},
      {true, "ZelvarEndpointerData", "java/lang/NullPointerException",
       "ZelvarEndpointerData is not valid"},
  };
  for (const Case& c : cases) {
    FakeJniEnv fake;
    auto reject = c.data_class ? osvi::RejectInvalidDataHandle : osvi::RejectClosedHandle;
    // Any nonzero handle must pass. There is no record at 0x1000, so the check may look only at
    // the value and must not follow it as a pointer.
    EXPECT_FALSE(reject(fake.env(), 0x1000, c.class_name));
    EXPECT_FALSE(fake.pending);
    // True means that an exception is now pending and the caller has to return without using the
    // handle.
    EXPECT_TRUE(reject(fake.env(), 0, c.class_name));
    EXPECT_EQ(fake.pending_class, c.exception);
    EXPECT_EQ(fake.pending_message, c.message);
  }
}

// Holds two bindings that differ in how a missing class is reported, and a fake that starts
// without either data class. Each test registers the class it needs, with the field present,
// mistyped or absent. ReadDataHandleOrThrow returns 0 on failure, so the tests tell failures apart
// by the pending exception.
class DataHandleTest : public ::testing::Test {
 protected:
  // The null third entry means there is no special text for a missing class, so that case ends in
  // NoClassDefFoundError with the class name.
  const osvi::DataHandleBinding hotword_ = {
      "com/zelvar/speech/osvi/ZelvarHotwordData", "nativeHotwordData", nullptr,
      "ZelvarHotwordData.nativeHotwordData", "Provided hotwordData appears to have been deleted"};
  // Here the third entry is set, so a missing class is reported as NoSuchFieldError with that
  // text.
  const osvi::DataHandleBinding endpointer_ = {
      "com/zelvar/speech/osvi/ZelvarEndpointerData", "nativeEndpointerData",
      "Unable to get class for ZelvarEndpointerData",
      "Unable to get field id for nativeEndpointerData",
      "Provided endpointerData appears to have been deleted"};
  FakeJniEnv fake_;
};

TEST_F(DataHandleTest, ReadsTheLongField) {
  fake_.AddClass(hotword_.class_name, {{"nativeHotwordData", "J"}}, false);
  jobject data = fake_.NewInstance(hotword_.class_name);
  // Writes the field through the fake's map, keyed by field name, in place of the Java code that
  // would normally store the handle.
  FakeJniEnv::Object(data)->longs["nativeHotwordData"] = 0x12345678;
  EXPECT_EQ(osvi::ReadDataHandleOrThrow(fake_.env(), data, hotword_), 0x12345678);
  EXPECT_FALSE(fake_.pending);
}

TEST_F(DataHandleTest, ClosedDataIsReportedAsDeleted) {
  fake_.AddClass(endpointer_.class_name, {{"nativeEndpointerData", "J"}}, false);
  jobject data = fake_.NewInstance(endpointer_.class_name);
  // The instance's long was never set, so it reads as 0, the same as data that has been closed.
  // The result is 0 too, and the exception is what tells the caller about the failure.
  EXPECT_EQ(osvi::ReadDataHandleOrThrow(fake_.env(), data, endpointer_), 0);
  EXPECT_EQ(fake_.pending_class, "java/lang/NullPointerException");
  EXPECT_EQ(fake_.pending_message, "Provided endpointerData appears to have been deleted");
}

TEST_F(DataHandleTest, MissingFieldUsesTheClassText) {
  // A field of the right name but the wrong type does not match either.
  fake_.AddClass(hotword_.class_name, {{"nativeHotwordData", "I"}}, false);
  // The lookup asks for a long, \"J\", so the int field is not found. The message must be the
  // binding's own text, which replaces the error raised by the lookup.
  EXPECT_EQ(osvi::ReadDataHandleOrThrow(fake_.env(), fake_.NewInstance(hotword_.class_name),
                                        hotword_),
            0);
  EXPECT_EQ(fake_.pending_class, "java/lang/NoSuchFieldError");
  EXPECT_EQ(fake_.pending_message, "ZelvarHotwordData.nativeHotwordData");
  EXPECT_TRUE(fake_.misuse.empty());
}

TEST_F(DataHandleTest, MissingClassUsesTheClassTextOrNoClassDefFoundError) {
  // Neither data class is registered, so the lookup by class name fails before any field is
  // sought. The plain Object only serves as a non-null argument.
  jobject data = fake_.NewInstance("java/lang/Object");
  EXPECT_EQ(osvi::ReadDataHandleOrThrow(fake_.env(), data, endpointer_), 0);
  EXPECT_EQ(fake_.pending_class, "java/lang/NoSuchFieldError");
  EXPECT_EQ(fake_.pending_message, "Unable to get class for ZelvarEndpointerData");

  fake_.pending = false;  // the caller has returned to Java
  EXPECT_EQ(osvi::ReadDataHandleOrThrow(fake_.env(), data, hotword_), 0);
  EXPECT_EQ(fake_.pending_class, "java/lang/NoClassDefFoundError");
  EXPECT_EQ(fake_.pending_message, "com/zelvar/speech/osvi/ZelvarHotwordData");
  EXPECT_TRUE(fake_.misuse.empty());
}

// ---- binding ----------------------------------------------------------------------

TEST(JniBindingTest, InnermostClassName) {
  // The name starts after the last '$', or after the last '/' if there is no '$'. With neither, as
  // in the last case, the whole string is returned.
  EXPECT_STREQ(osvi::InnermostClassName(
                   "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$HotwordResult"),
               "HotwordResult");
  EXPECT_STREQ(osvi::InnermostClassName("com/zelvar/speech/osvi/ZelvarEndpointer$ZelvarEndpointerResult"),
               "ZelvarEndpointerResult");
  EXPECT_STREQ(osvi::InnermostClassName("com/zelvar/speech/osvi/DecimatingInputStream"),
               "DecimatingInputStream");
  EXPECT_STREQ(osvi::InnermostClassName("EchoCancellingInputStream"), "EchoCancellingInputStream");
}

// Doubly nested, so the error messages below also show that only the innermost name,
// HotwordResult, is used.
const char kHotwordResultClass[] =
    "com/zelvar/speech/osvi/ZelvarHotwordRecognizer$ZelvarHotwordResult$HotwordResult";
// The order matters: lookups follow it, and the expected messages in the next test are matched to
// it by index. In the signatures Z is boolean, J is long, F is float, and L...; names a class.
const osvi::JavaField kHotwordResultFields[] = {
    {"hotwordFired", "Z"},     {"hotwordLowConfidence", "Z"}, {"hotwordScore", "F"},
    {"hotwordStartTime", "J"}, {"hotwordEndTime", "J"},       {"hotwordEndHint", "Z"},
    {"hotwordPower", "F"},     {"backgroundPower", "F"},      {"phrase", "Ljava/lang/String;"},
};
constexpr size_t kHotwordResultFieldCount = sizeof(kHotwordResultFields) / sizeof(kHotwordResultFields[0]);

// Builds the fake's field list from the table without the entry at index missing. An index beyond
// the table, such as SIZE_MAX, leaves nothing out.
std::vector<FakeField> AllFieldsBut(size_t missing) {
  std::vector<FakeField> fields;
  for (size_t i = 0; i < kHotwordResultFieldCount; ++i) {
    if (i != missing) fields.push_back({kHotwordResultFields[i].name, kHotwordResultFields[i].signature});
  }
  return fields;
}

TEST(JniBindingTest, FieldsAreLookedUpInOrderAndTheFirstMissingOneIsNamed) {
  // Must stay parallel to kHotwordResultFields. Each message joins the innermost class name, the
  // field name and its signature.
  const char* expected[kHotwordResultFieldCount] = {
      "HotwordResult.hotwordFired with type Z",
      "HotwordResult.hotwordLowConfidence with type Z",
      "HotwordResult.hotwordScore with type F",
      "HotwordResult.hotwordStartTime with type J",
      "HotwordResult.hotwordEndTime with type J",
      "HotwordResult.hotwordEndHint with type Z",
      "HotwordResult.hotwordPower with type F",
      "HotwordResult.backgroundPower with type F",
      "HotwordResult.phrase with type Ljava/lang/String;",
  };
  // Leaves out one field at a time. With missing = 2 the class lacks hotwordScore: two lookups
  // succeed, the third fails, and so three are recorded.
  for (size_t missing = 0; missing < kHotwordResultFieldCount; ++missing) {
    FakeJniEnv fake;
    osvi_testing::FakeObject* clazz = fake.AddClass(kHotwordResultClass, AllFieldsBut(missing), true);
    jfieldID ids[kHotwordResultFieldCount] = {};
    EXPECT_FALSE(osvi::GetFieldIdsOrThrow(fake.env(), reinterpret_cast<jclass>(clazz),
                                          kHotwordResultClass, kHotwordResultFields,
                                          kHotwordResultFieldCount, ids));
    EXPECT_EQ(fake.pending_class, "java/lang/NoSuchFieldError");
    EXPECT_EQ(fake.pending_message, expected[missing]);
    EXPECT_EQ(fake.field_lookups.size(), missing + 1) << "stops at the first missing field";
    EXPECT_TRUE(fake.misuse.empty());
  }
}

TEST(JniBindingTest, AllFieldsPresentGiveDistinctIds) {
  FakeJniEnv fake;
  osvi_testing::FakeObject* clazz = fake.AddClass(kHotwordResultClass, AllFieldsBut(SIZE_MAX), true);
  jfieldID ids[kHotwordResultFieldCount] = {};
  EXPECT_TRUE(osvi::GetFieldIdsOrThrow(fake.env(), reinterpret_cast<jclass>(clazz), kHotwordResultClass,
                                       kHotwordResultFields, kHotwordResultFieldCount, ids));
  EXPECT_FALSE(fake.pending);
  for (size_t i = 0; i < kHotwordResultFieldCount; ++i) {
    // Stops the test on a null id, which the next line would otherwise pass to FieldFromId.
    ASSERT_NE(ids[i], nullptr);
    // Mapping each id back to its table name proves that ids are stored in table order. As the
    // names all differ, the ids must differ as well.
    EXPECT_EQ(fake.FieldFromId(ids[i])->name, kHotwordResultFields[i].name);
  }
}

TEST(JniBindingTest, MissingVoidConstructorNamesTheDisplayName) {
  FakeJniEnv fake;
  // The last argument says whether the class has a void constructor, and false makes the lookup
  // below fail.
  osvi_testing::FakeObject* clazz = fake.AddClass(kHotwordResultClass, {}, false);
  // The display name comes from the caller and goes into the message unchanged. It is not
  // shortened to the innermost name as in GetFieldIdsOrThrow.
  EXPECT_EQ(osvi::GetVoidConstructorOrThrow(fake.env(), reinterpret_cast<jclass>(clazz),
                                            "ZelvarHotwordResult.HotwordResult"),
            nullptr);
  EXPECT_EQ(fake.pending_class, "java/lang/NoSuchMethodError");
  EXPECT_EQ(fake.pending_message, "void constructor for ZelvarHotwordResult.HotwordResult");
  EXPECT_TRUE(fake.misuse.empty());
}

TEST(JniBindingTest, GlobalClassAndObjectAreHeldAndReleased) {
  FakeJniEnv fake;
  fake.AddClass(kHotwordResultClass, {}, true);
  // A class found through JNI is a local reference that ends with the native call. A global one
  // can be kept across calls, but must then be released explicitly.
  jclass clazz = osvi::FindGlobalClassOrThrow(fake.env(), kHotwordResultClass);
  ASSERT_NE(clazz, nullptr);
  jmethodID constructor = osvi::GetVoidConstructorOrThrow(fake.env(), clazz, "HotwordResult");
  jobject object = osvi::NewGlobalObjectOrThrow(fake.env(), clazz, constructor,
                                                "Failed to allocate HotwordResult");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(FakeJniEnv::Object(object)->class_name, kHotwordResultClass);
  // One reference for the class and one for the object, so any local references used on the way
  // are not counted here.
  EXPECT_EQ(fake.live_global_refs, 2);
  // Takes the address of the variable so that it can be set to null along with the release.
  osvi::ReleaseGlobalRef(fake.env(), &object);
  osvi::ReleaseGlobalRef(fake.env(), &clazz);
  osvi::ReleaseGlobalRef(fake.env(), &clazz);  // a released slot is null: no second delete
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(fake.live_global_refs, 0);
}

TEST(JniBindingTest, FailedObjectOrGlobalReferenceRaisesTheGivenOutOfMemoryText) {
  FakeJniEnv fake;
  fake.AddClass(kHotwordResultClass, {}, true);
  jclass clazz = osvi::FindGlobalClassOrThrow(fake.env(), kHotwordResultClass);
  jmethodID constructor = osvi::GetVoidConstructorOrThrow(fake.env(), clazz, "HotwordResult");

  // First failing step: the object itself cannot be created.
  fake.fail_new_object = true;
  EXPECT_EQ(osvi::NewGlobalObjectOrThrow(fake.env(), clazz, constructor,
                                         "Failed to allocate native ZelvarHotwordResult"),
            nullptr);
  EXPECT_EQ(fake.pending_class, "java/lang/OutOfMemoryError");
  EXPECT_EQ(fake.pending_message, "Failed to allocate native ZelvarHotwordResult");
  EXPECT_TRUE(fake.misuse.empty()) << fake.misuse[0];

  // Resets the state and moves the failure one step on: the object is now created, but its global
  // reference is refused. The caller's text must be used in both cases.
  fake.pending = false;
  fake.fail_new_object = false;
  fake.fail_new_global_ref = true;
  EXPECT_EQ(osvi::NewGlobalObjectOrThrow(fake.env(), clazz, constructor, "Failed to allocate HotwordResult"),
            nullptr);
  EXPECT_EQ(fake.pending_message, "Failed to allocate HotwordResult");
  fake.pending = false;
  // This helper takes no message from the caller, so a refused global reference is reported with
  // its own fixed text.
  EXPECT_EQ(osvi::FindGlobalClassOrThrow(fake.env(), kHotwordResultClass), nullptr);
  EXPECT_EQ(fake.pending_class, "java/lang/OutOfMemoryError");
  EXPECT_EQ(fake.pending_message, "Failed to allocate global reference");

  // The class reference was obtained before the failures were switched on and is still valid. A
  // count of 0 after its release shows that the failed attempts left no global reference behind.
  osvi::ReleaseGlobalRef(fake.env(), &clazz);
  EXPECT_EQ(fake.live_global_refs, 0);
}

// ---- model and configuration bytes ---------------------------------------------

TEST(JniModelCopyTest, BlockSizeIsAtLeastSixteenAndAMultipleOfSixteen) {
  // Each pair is a length and its block size. Lengths round up to the next multiple of 16, so 17
  // gives 32, and 0 still gives 16. In the last pair the cast comes before the + 1, since adding 1
  // to INT32_MAX as an int would overflow.
  const size_t cases[][2] = {
      {0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48},
      // The largest Java array, on a 32-bit size_t too.
      {static_cast<size_t>(INT32_MAX), static_cast<size_t>(INT32_MAX) + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(osvi::AlignedCopyBlockSize(c[0]), c[1]) << c[0];
}

TEST(JniModelCopyTest, CopyIsAlignedWholeAndZeroPadded) {
  // Covers an empty array, one byte, an exact block with no padding, and 37 bytes, which take a
  // 48-byte block with 11 zero bytes at the end.
  for (size_t length : {0u, 1u, 16u, 37u}) {
    FakeJniEnv fake;
    std::vector<int8_t> bytes(length);
    // Values from 0x80 up are never zero, so they cannot be mistaken for padding, and they are
    // negative as int8_t, which shows that the bit patterns survive the copy.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<int8_t>(0x80 + i);
    jbyteArray array = fake.NewByteArray(bytes);
    // Starts at a value no case expects, so a helper that fails to set the count is noticed even
    // for length 0.
    size_t copied = 999;
    uint8_t* copy = osvi::CopyJavaBytesAligned(fake.env(), array, &copied);
    ASSERT_NE(copy, nullptr) << "an empty array still gets a block";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % 16, 0u);
    EXPECT_EQ(copied, length);
    // Without the cast a byte such as 0x80 would compare as -128 against 128 and fail.
    for (size_t i = 0; i < length; ++i) EXPECT_EQ(copy[i], static_cast<uint8_t>(bytes[i]));
    for (size_t i = length; i < osvi::AlignedCopyBlockSize(length); ++i) EXPECT_EQ(copy[i], 0);
    EXPECT_FALSE(fake.pending);
    osvi::FreeAlignedBytes(copy);
  }
}

TEST(JniModelCopyTest, CopyIntoCallerBlock) {
  FakeJniEnv fake;
  jbyteArray array = fake.NewByteArray({1, 2, 3});
  // The fourth byte is a guard. This copy writes only the array's three bytes and adds no padding,
  // unlike the aligned copy.
  uint8_t block[4] = {9, 9, 9, 9};
  osvi::CopyJavaBytesInto(fake.env(), array, block);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[2], 3);
  EXPECT_EQ(block[3], 9);
  // An empty array must be accepted without raising an exception.
  osvi::CopyJavaBytesInto(fake.env(), fake.NewByteArray({}), block);
  EXPECT_FALSE(fake.pending);
}

// ---- audio arguments ------------------------------------------------------------

TEST(JniAudioArgumentsTest, ClassifiedInTheirFixedOrder) {
  // The order of the checks is null, odd start, odd length, then range, and the first failure
  // decides the result. Several cases break more than one rule to pin that order down.
  struct Case {
    bool null_buffer;
    jint start;
    jint length;
    int64_t buffer_length;
    osvi::AudioArgumentsCheck expected;
  };
  const jint kHalf = 1 << 30;
  // Negative odd values must count as odd. In C++ -3 % 2 is -1, so a test for a remainder of 1
  // would let them through. Near the top of the range, 2147483646 + 2 is 2^31, one more than the
  // largest buffer, and has to be computed in more than 32 bits to be rejected.
  const Case cases[] = {
      {true, 1, 1, 0, osvi::kAudioBufferNull},           // null before everything
      {false, 1, 1, 100, osvi::kAudioStartByteOdd},       // odd start before odd length
      {false, 1, 2, 100, osvi::kAudioStartByteOdd},       // even when the array is long enough
      {false, -1, 2, 100, osvi::kAudioStartByteOdd},
      {false, 2, 3, 100, osvi::kAudioLengthBytesOdd},
      {false, 2, -3, 100, osvi::kAudioLengthBytesOdd},
      {false, 98, 4, 100, osvi::kAudioRangeOutsideBuffer},
      {false, 0, 102, 100, osvi::kAudioRangeOutsideBuffer},
      {false, 96, 4, 100, osvi::kAudioArgumentsOk},       // exactly the end
      {false, 100, 0, 100, osvi::kAudioArgumentsOk},
      {false, 0, 0, 0, osvi::kAudioArgumentsOk},
      {false, -2, 2, 100, osvi::kAudioRangeOutsideBuffer},  // negatives never fit
      {false, 2, -2, 100, osvi::kAudioRangeOutsideBuffer},
      {false, INT32_MIN, 0, 100, osvi::kAudioRangeOutsideBuffer},
      {false, kHalf, kHalf, 100, osvi::kAudioRangeOutsideBuffer},  // sum 2^31 wraps in 32 bits
      {false, INT32_MAX - 1, 2, INT32_MAX, osvi::kAudioRangeOutsideBuffer},
      {false, INT32_MAX - 1, 0, INT32_MAX, osvi::kAudioArgumentsOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osvi::ClassifyAudioArguments(c.null_buffer, c.start, c.length, c.buffer_length),
              c.expected)
        << c.null_buffer << " " << c.start << " " << c.length << " " << c.buffer_length;
  }
}

TEST(JniAudioArgumentsTest, RaisesTheExactExceptionWithoutReadingTheArray) {
  struct Case {
    bool null_buffer;
    jint start;
    jint length;
    const char* exception;
    const char* message;
  };
  // The non-null cases use a 10-byte array, so start 2 with length 10 ends at 12 and is out of
  // range.
  const Case cases[] = {
      {true, 0, 2, "java/lang/IllegalArgumentException", "audio buffer must not be null"},
      {false, 1, 2, "java/lang/IllegalArgumentException",
       "startByte is not 2 byte aligned to sample size"},
      {false, 0, 3, "java/lang/IllegalArgumentException", "lengthBytes is not a multiple of 2"},
      {false, 2, 10, "java/lang/ArrayIndexOutOfBoundsException",
       "startByte + lengthBytes is over the end of the audioBuffer"},
      {false, -2, 2, "java/lang/ArrayIndexOutOfBoundsException",
       "startByte + lengthBytes is over the end of the audioBuffer"},
      {false, 0, -2, "java/lang/ArrayIndexOutOfBoundsException",
       "startByte + lengthBytes is over the end of the audioBuffer"},
  };
  for (const Case& c : cases) {
    FakeJniEnv fake;
    jbyteArray audio = c.null_buffer ? nullptr : fake.NewByteArray(std::vector<int8_t>(10));
    EXPECT_FALSE(osvi::CheckAudioArguments(fake.env(), audio, c.start, c.length));
    EXPECT_EQ(fake.pending_class, c.exception);
    EXPECT_EQ(fake.pending_message, c.message);
    // Rejected arguments must not lead to any access to the array's contents, neither by region
    // nor by elements.
    EXPECT_TRUE(fake.region_reads.empty());
    EXPECT_EQ(fake.elements_acquired, 0);
  }
  FakeJniEnv fake;
  // 2 + 8 ends exactly at the array's length of 10, which is allowed.
  EXPECT_TRUE(osvi::CheckAudioArguments(fake.env(), fake.NewByteArray(std::vector<int8_t>(10)), 2, 8));
  EXPECT_FALSE(fake.pending);
}

TEST(JniAudioTest, ElementsGiveLittleEndianSamplesFromStartByteAndAreNotCopiedBack) {
  FakeJniEnv fake;
  // The first two bytes lie before startByte and must not appear in the samples.
  jbyteArray audio = fake.NewByteArray({0x11, 0x22, 0x34, 0x12, static_cast<int8_t>(0xFF),
                                        static_cast<int8_t>(0xFF), 0x00, static_cast<int8_t>(0x80)});
  osvi::AudioElements elements;
  // Six bytes from offset 2 make three samples, low byte first: 34 12 is 0x1234, FF FF is -1, and
  // 00 80 is -32768.
  ASSERT_TRUE(osvi::AcquireAudio(fake.env(), audio, 2, 6, &elements));
  ASSERT_EQ(elements.sample_count, 3);
  EXPECT_EQ(elements.samples[0], 0x1234);
  EXPECT_EQ(elements.samples[1], -1);
  EXPECT_EQ(elements.samples[2], INT16_MIN);
  elements.elements[0] = 0x55;  // must not reach the Java array
  osvi::ReleaseAudio(fake.env(), audio, &elements);
  // JNI_ABORT frees the elements without copying them back. Mode 0 would write the 0x55 into the
  // Java array whenever the VM had handed out a copy.
  EXPECT_EQ(fake.release_modes, std::vector<jint>{JNI_ABORT});
  EXPECT_EQ(fake.elements_acquired, 0);
  EXPECT_EQ(FakeJniEnv::Object(audio)->bytes[0], 0x11);
  // The pointer is cleared on release, so the struct no longer refers to memory that was given
  // back to the VM.
  EXPECT_EQ(elements.elements, nullptr);
}

TEST(JniAudioTest, FailedElementsLeaveTheVmErrorPending) {
  FakeJniEnv fake;
  fake.fail_array_elements = true;
  jbyteArray audio = fake.NewByteArray({1, 2});
  osvi::AudioElements elements;
  // The helper returns false and leaves the VM's OutOfMemoryError as it is, so the caller only has
  // to return.
  EXPECT_FALSE(osvi::AcquireAudio(fake.env(), audio, 0, 2, &elements));
  EXPECT_EQ(fake.pending_class, "java/lang/OutOfMemoryError");
  // Release must accept a struct whose acquisition failed, so callers can use one clean-up path
  // for both outcomes.
  osvi::ReleaseAudio(fake.env(), audio, &elements);  // nothing to release
  EXPECT_TRUE(fake.release_modes.empty());
}

TEST(JniAudioTest, RegionReadCopiesOnlyTheUsedRange) {
  FakeJniEnv fake;
  // The 9s surround the requested range, so reading from the wrong offset would give different
  // samples.
  jbyteArray audio = fake.NewByteArray({9, 9, 0x01, 0x02, 0x03, 0x04, 9, 9});
  int16_t samples[2] = {0, 0};
  osvi::ReadAudioRegion(fake.env(), audio, 2, 4, samples);
  EXPECT_EQ(samples[0], 0x0201);
  EXPECT_EQ(samples[1], 0x0403);
  ASSERT_EQ(fake.region_reads.size(), 1u);
  EXPECT_EQ(fake.region_reads[0].start, 2);
  EXPECT_EQ(fake.region_reads[0].length, 4);
  // An empty range at the very end is valid and needs no JNI call, so the number of recorded reads
  // stays at 1.
  osvi::ReadAudioRegion(fake.env(), audio, 8, 0, samples);
  EXPECT_EQ(fake.region_reads.size(), 1u);
}

TEST(JniRangeTest, RangeWithinArray) {
  // The arguments are start, length and array length, and the range may end exactly at the array's
  // end, as 4 + 6 does for 10.
  EXPECT_TRUE(osvi::RangeWithinArray(0, 0, 0));
  EXPECT_TRUE(osvi::RangeWithinArray(4, 6, 10));
  EXPECT_FALSE(osvi::RangeWithinArray(4, 7, 10));
  EXPECT_FALSE(osvi::RangeWithinArray(-1, 1, 10));
  EXPECT_FALSE(osvi::RangeWithinArray(1, -1, 10));
  // The true sum is 4294967294. In 32 bits it would wrap to -2 and seem to fit.
  EXPECT_FALSE(osvi::RangeWithinArray(INT32_MAX, INT32_MAX, INT32_MAX));
}

// ---- model id --------------------------------------------------------------------

std::u16string Decode(const std::string& bytes) {
  // One unit per byte is always enough: a three-byte sequence gives one unit and a four-byte one
  // gives two. The extra unit means that data() points at real storage even for empty input.
  std::vector<uint16_t> units(bytes.size() + 1);
  size_t n = osvi::DecodeModelIdUtf16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                      units.data());
  EXPECT_LE(n, bytes.size());
  return std::u16string(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(JniModelIdTest, TextEndsAtTheFirstZeroByteAndInvalidBytesAreReplaced) {
  const std::u16string kBad(1, u'\uFFFD');
  struct Case {
    // Cases with an embedded zero pass an explicit length, because building the string from a
    // plain literal would stop at the zero.
    std::string bytes;
    std::u16string text;
  };
  // A replacement covers the longest valid start of a sequence, or else a single byte. E2 82 could
  // still become a character, so it gives one U+FFFD. E0 may only be followed by A0 to BF, so E0
  // 80 80 fails at once and gives three. Literals such as \"a\\xFF\" \"b\" are split because the
  // hex escape would otherwise take in the b.
  const Case cases[] = {
      {"hey_zelvar-v3:AbC-_09xyzQwErTyUiOpAsDf", u"hey_zelvar-v3:AbC-_09xyzQwErTyUiOpAsDf"},
      {std::string("abc\0def", 7), u"abc"},
      {std::string("\0abc", 4), u""},
      {"", u""},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                 // a surrogate pair
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"a\xFF" "b", u"a" + kBad + u"b"},
      {"\x80", kBad},                                      // lone continuation
      {"\xC0\x80", kBad + kBad},                            // overlong NUL (modified UTF-8)
      {"\xC1\xBF", kBad + kBad},
      {"\xE0\x80\x80", kBad + kBad + kBad},                 // overlong 3-byte
      {"\xED\xA0\x80", kBad + kBad + kBad},                 // a surrogate code point
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},      // above U+10FFFF
      {"\xF5\x80", kBad + kBad},
      {"\xE2\x82", kBad},                                   // truncated: one maximal subpart
      {"\xE2\x82" "A", kBad + u"A"},
      {"\xF0\x9F\x98", kBad},
      {"\xF0\x9F\x98" "x", kBad + u"x"},
      {std::string("\xE2\x82\0\xAC", 4), kBad},             // the zero ends the text mid-sequence
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.text) << c.bytes;
}

TEST(JniModelIdTest, NoByteBeyondTheLengthIsRead) {
  // Exactly sized heap copies: AddressSanitizer catches any read past them.
  for (const std::string& bytes : {std::string("\xE2\x82"), std::string("abc"), std::string("\xF0")}) {
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // The output has exactly one unit per input byte, so writing too many units is caught here as
    // well.
    std::vector<uint16_t> units(exact.size());
    osvi::DecodeModelIdUtf16(exact.data(), exact.size(), units.data());
  }
  const uint8_t id[] = {'a', 'b', 'c'};
  uint16_t units[3];
  // The length alone ends the text: there is no zero byte, and the 'c' after the first two bytes
  // must be left out.
  EXPECT_EQ(osvi::DecodeModelIdUtf16(id, 2, units), 2u);
}

// UTF-8 of well-formed UTF-16 (false for a lone surrogate).
bool EncodeUtf8(const std::vector<uint16_t>& units, std::string* out) {
  out->clear();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    // A low surrogate seen here has no partner, since the branch below consumes the low half of
    // every valid pair.
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The end of the vector is tested first, so units[i + 1] is read only when it exists.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i steps over the low half
      // so that the loop does not meet it again.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    // The ranges follow UTF-8's one- to four-byte forms. For U+00E9 the two-byte form gives 0xC0 |
    // 3 = C3 and 0x80 | 0x29 = A9.
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

// Model ids are model bytes: every single-byte change of an id with 1- to
// 4-byte sequences decodes, inside an exactly sized unit buffer, to
// well-formed UTF-16; where nothing was replaced, the text is the bytes up
// to the first zero byte.
TEST(JniModelIdTest, EverySingleByteChangeGivesWellFormedText) {
  // No single change can make the bytes of U+FFFD itself (EF BF BD) here,
  // so a U+FFFD in the text always marks a replacement.
  const std::string id = "k\xC3\xA9y-\xE2\x82\xAC-\xF0\x9F\x98\x80-\xE2\x98\x83.v2";
  // The id has 20 bytes, so this makes 5120 inputs, including those where the new value equals the
  // old one.
  for (size_t at = 0; at < id.size(); ++at) {
    for (int value = 0; value < 256; ++value) {
      std::vector<uint8_t> bytes(id.begin(), id.end());
      bytes[at] = static_cast<uint8_t>(value);
      std::vector<uint16_t> units(bytes.size());
      // The decoder runs before resize, while units still has its full size. Afterwards the vector
      // is cut to the units actually written.
      units.resize(osvi::DecodeModelIdUtf16(bytes.data(), bytes.size(), units.data()));
      std::string text;
      ASSERT_TRUE(EncodeUtf8(units, &text)) << "byte " << at << " = " << value;
      const bool replaced = std::count(units.begin(), units.end(), 0xFFFD) > 0;
      // The vector has no terminating zero, so strnlen is bounded by its size. A zero written by
      // the test shortens the expected text.
      const std::string up_to_zero(reinterpret_cast<const char*>(bytes.data()),
                                   strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // Replaced bytes cannot be recovered from U+FFFD, so the comparison applies only to intact
      // text. Well-formedness has already been checked for both.
      if (!replaced) {
        EXPECT_EQ(text, up_to_zero) << "byte " << at << " = " << value;
      }
    }
  }
}

TEST(JniModelIdTest, StringIsMadeFromUtf16Units) {
  FakeJniEnv fake;
  // Seven bytes of id, with an invalid FF at the end, are followed by a zero byte and \"tail\".
  // The FF must become U+FFFD, and nothing from the zero on may reach the string.
  const std::string bytes = std::string("id-\xE2\x82\xAC\xFF", 7) + std::string("\0tail", 5);
  jstring text = osvi::NewModelIdString(fake.env(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(FakeJniEnv::Object(text)->text, u"id-\u20AC\uFFFD");

  // Longer than the stack buffer.
  std::string long_id(1000, 'q');
  // Puts a two-byte character at the very end, so 1002 bytes become 1001 units, and a cut in the
  // long text or its last character would show.
  long_id += "\xC3\xA9";
  jstring long_text = osvi::NewModelIdString(
      fake.env(), reinterpret_cast<const uint8_t*>(long_id.data()), long_id.size());
  ASSERT_NE(long_text, nullptr);
  EXPECT_EQ(FakeJniEnv::Object(long_text)->text, std::u16string(1000, u'q') + u"\u00E9");
  EXPECT_FALSE(fake.pending);
}

}  // namespace

namespace {

// The fake's typed fields and arrays, which the classes' JNI tests rely on.
TEST(FakeJniEnvTest, TypedFieldsAndArraysBehaveLikeTheVm) {
  FakeJniEnv fake;
  JNIEnv* env = fake.env();
  jclass clazz = reinterpret_cast<jclass>(fake.AddClass(
      "r/Result", {{"count", "I"}, {"fired", "Z"}, {"score", "F"}, {"scores", "[F"}}, true));
  jobject object = fake.NewInstance("r/Result");
  jfieldID count = env->GetFieldID(clazz, "count", "I");
  jfieldID fired = env->GetFieldID(clazz, "fired", "Z");
  jfieldID score = env->GetFieldID(clazz, "score", "F");
  jfieldID scores = env->GetFieldID(clazz, "scores", "[F");
  // The values are nonzero, so a setter that did nothing would be noticed, and 0.25 is exact in a
  // float, which allows the plain equality check.
  env->SetIntField(object, count, -7);
  env->SetBooleanField(object, fired, JNI_TRUE);
  env->SetFloatField(object, score, 0.25f);
  EXPECT_EQ(env->GetIntField(object, count), -7);
  EXPECT_EQ(env->GetBooleanField(object, fired), JNI_TRUE);
  EXPECT_EQ(env->GetFloatField(object, score), 0.25f);
  // Comparing the pointers relies on the fake returning the same class reference. A real VM may
  // give different references to one object, for which JNI offers IsSameObject.
  EXPECT_EQ(env->GetObjectClass(object), clazz);

  jfloatArray values = env->NewFloatArray(3);
  const jfloat two[2] = {1.5f, -2.0f};
  // Writes two values from index 1, so element 0 must keep the zero that a new Java array starts
  // with.
  env->SetFloatArrayRegion(values, 1, 2, two);
  env->SetObjectField(object, scores, values);
  EXPECT_EQ(env->GetObjectField(object, scores), values);
  // The parentheses around the vector keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(FakeJniEnv::Object(values)->float_elements, (std::vector<float>{0.0f, 1.5f, -2.0f}));
  EXPECT_EQ(env->GetArrayLength(values), 3);

  jobjectArray list = env->NewObjectArray(2, clazz, nullptr);
  env->SetObjectArrayElement(list, 1, object);
  EXPECT_EQ(env->GetObjectArrayElement(list, 1), object);
  EXPECT_EQ(env->GetObjectArrayElement(list, 0), nullptr);
  EXPECT_FALSE(fake.pending);
  // Index 2 is one past the end of a two-element array, so the fake must raise the exception that
  // the VM would.
  env->SetObjectArrayElement(list, 2, object);
  EXPECT_EQ(fake.pending_class, "java/lang/ArrayIndexOutOfBoundsException");
  fake.pending = false;

  jbyteArray bytes = env->NewByteArray(4);
  const jbyte in[2] = {5, 6};
  env->SetByteArrayRegion(bytes, 2, 2, in);
  EXPECT_EQ(FakeJniEnv::Object(bytes)->bytes, (std::vector<int8_t>{0, 0, 5, 6}));
  // Makes the allocation below fail, which must give both a null result and a pending
  // OutOfMemoryError.
  fake.fail_new_array = true;
  EXPECT_EQ(env->NewByteArray(1), nullptr);
  EXPECT_EQ(fake.pending_class, "java/lang/OutOfMemoryError");
}

}  // namespace
