// A small in-process stand-in for a JVM's JNIEnv, for tests that exercise JNI
// code under the sanitizers and on ARM, where no JVM runs. It models classes
// with fields and a void constructor, plain objects with long fields, byte
// arrays, strings, global references and one pending exception, and it
// records the misuse that a real VM punishes: a FindClass, ThrowNew or
// look-up made while an exception is pending, array access outside the
// array, and global references left behind. A JNI function it does not
// model aborts the test when called; a test may install its own function in
// `table` after construction. One fake exists at a time.
#ifndef OSVI_API_TESTING_FAKE_JNI_ENV_H_
#define OSVI_API_TESTING_FAKE_JNI_ENV_H_

#include <jni.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace osvi_testing {

struct FakeField {
  std::string name;
  std::string signature;
};

struct FakeObject {
  enum Kind { kClass, kInstance, kByteArray, kFloatArray, kObjectArray, kString };
  Kind kind = kInstance;
  std::string class_name;                // kClass: its name; kInstance: its class
  std::vector<FakeField> fields;         // kClass
  bool has_void_constructor = false;     // kClass
  // kInstance: field values by name. Long, int and boolean fields are all
  // kept in `longs` (a boolean as 0 or 1).
  std::map<std::string, int64_t> longs;
  std::map<std::string, float> floats;
  std::map<std::string, jobject> object_fields;
  std::vector<int8_t> bytes;             // kByteArray
  std::vector<float> float_elements;     // kFloatArray
  std::vector<jobject> elements;         // kObjectArray
  std::u16string text;                   // kString
  bool cleared = false;                  // a weak reference whose object is gone
};

struct ArrayAccess {
  int32_t start;
  int32_t length;
};

struct FakeJniEnv {
  FakeJniEnv();
  ~FakeJniEnv();
  FakeJniEnv(const FakeJniEnv&) = delete;
  FakeJniEnv& operator=(const FakeJniEnv&) = delete;

  JNIEnv* env() { return &jni_env; }

  // ---- the world ----
  // The java/lang exception classes are present from the start.
  FakeObject* AddClass(const std::string& name, std::vector<FakeField> fields,
                       bool has_void_constructor);
  jobject NewInstance(const std::string& class_name);
  jbyteArray NewByteArray(const std::vector<int8_t>& bytes);
  jobject NewClearedReference();
  static FakeObject* Object(jobject ref) { return reinterpret_cast<FakeObject*>(ref); }

  // ---- failure injection ----
  bool fail_new_object = false;
  bool fail_new_global_ref = false;
  bool fail_array_elements = false;
  bool fail_new_array = false;  // NewByteArray, NewFloatArray, NewObjectArray, NewString

  // ---- what happened ----
  bool pending = false;
  std::string pending_class;
  std::string pending_message;
  std::vector<std::string> misuse;         // calls a real VM forbids with an exception pending
  std::vector<std::string> field_lookups;  // "name:signature" in call order
  std::vector<ArrayAccess> region_reads;
  int elements_acquired = 0;
  std::vector<jint> release_modes;
  int live_global_refs = 0;

  // ---- the model behind the function table ----
  void Raise(const std::string& class_name, const std::string& message);
  void NoteCallWhilePending(const char* call);
  FakeObject* Make(FakeObject::Kind kind);
  FakeObject* FindClassByName(const std::string& name);
  jfieldID FieldId(FakeObject* clazz, size_t index);
  const FakeField* FieldFromId(jfieldID id) const;

  JNINativeInterface_ table;
  JNIEnv jni_env;
  std::vector<std::unique_ptr<FakeObject>> objects;
  std::map<std::string, FakeObject*> classes;
  std::vector<std::pair<FakeObject*, size_t>> field_ids;  // a jfieldID is index + 1
};

// The fake that `env` belongs to.
FakeJniEnv* FakeFrom(JNIEnv* env);

// Success when exactly this exception is pending and no call was made while
// an exception was pending. The pending exception is cleared either way, so
// the next call starts clean:
//   EXPECT_TRUE(TakeRaised(&fake, "java/lang/IllegalStateException", "X has been closed"));
testing::AssertionResult TakeRaised(FakeJniEnv* fake, const std::string& class_name,
                                    const std::string& message);

}  // namespace osvi_testing

#endif  // OSVI_API_TESTING_FAKE_JNI_ENV_H_
