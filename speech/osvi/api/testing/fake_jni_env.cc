/*
 * Lets native code written against JNI run in a test with no Java VM, by giving it a function
 * table whose modelled slots work on plain FakeObject records. The FakeJniEnv constructor fills
 * the table and registers itself as the single live fake, and the JNI functions get from their
 * JNIEnv pointer back to it through FakeFrom. A reference is simply the address of a record that
 * the fake owns. Errors become one pending exception set by Raise, which a test checks and clears
 * with TakeRaised. Counters, logs and failure switches on the fake let tests force errors and
 * inspect how the code under test behaved.
 */
#include "speech/osvi/api/testing/fake_jni_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace osvi_testing {
namespace {

// Set as the constructor's last step and reset by the destructor; FakeFrom aborts while it is
// null.
FakeJniEnv* g_fake = nullptr;

// Aborting instead of returning keeps a test from carrying on with a made-up result.
void Unmodelled() {
  std::fprintf(stderr, "FakeJniEnv: a JNI function that the fake does not model was called\n");
  std::abort();
}

// Local, global and class references all hold the record's own address, so one cast serves them
// all. The record's kind is not checked.
FakeObject* Obj(jobject ref) { return reinterpret_cast<FakeObject*>(ref); }

// Finds only classes registered with AddClass, under the same slash-separated name. Any other name
// raises an error and gives null, as a Java VM does for a class it cannot find.
jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("FindClass");
  FakeObject* clazz = fake->FindClassByName(name);
  if (clazz == nullptr) {
    fake->Raise("java/lang/NoClassDefFoundError", name);
    return nullptr;
  }
  return reinterpret_cast<jclass>(clazz);
}

// Takes the exception's name from the class record, so the class must have come from FindClass or
// AddClass. No exception object is made.
jint JNICALL ThrowNew(JNIEnv* env, jclass clazz, const char* message) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("ThrowNew");
  fake->Raise(Obj(clazz)->class_name, message);
  return 0;
}

// The result is the exception's class record, not an instance, so it is good for a null check but
// not for reading the exception. It is non-null for the errors raised in this file because the
// constructor registers their classes.
jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
  FakeJniEnv* fake = FakeFrom(env);
  return fake->pending ? reinterpret_cast<jthrowable>(fake->FindClassByName(fake->pending_class))
                       : nullptr;
}

// Only the flag is reset; pending_class and pending_message keep their old text and mean nothing
// while pending is false.
void JNICALL ExceptionClear(JNIEnv* env) { FakeFrom(env)->pending = false; }

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
  return FakeFrom(env)->pending ? JNI_TRUE : JNI_FALSE;
}

// Local references are not counted, and the record lives on in the fake, so a use after this call
// goes unnoticed.
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}

jobject JNICALL NewLocalRef(JNIEnv*, jobject ref) { return ref; }

// Hands back the same pointer and only counts it, so live_global_refs returns to its starting
// value when each global reference has been deleted. The forced failure returns null with no
// exception pending, and null references are not counted on either side.
jobject JNICALL NewGlobalRef(JNIEnv* env, jobject ref) {
  FakeJniEnv* fake = FakeFrom(env);
  if (fake->fail_new_global_ref || ref == nullptr) return nullptr;
  ++fake->live_global_refs;
  return ref;
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject ref) {
  if (ref != nullptr) --FakeFrom(env)->live_global_refs;
}

jboolean JNICALL IsSameObject(JNIEnv*, jobject a, jobject b) {
  // A cleared record acts like a weak reference whose object has been collected: it compares equal
  // to null and to another cleared record, even though its pointer is not null.
  bool a_null = a == nullptr || Obj(a)->cleared;
  bool b_null = b == nullptr || Obj(b)->cleared;
  if (a_null || b_null) return a_null == b_null ? JNI_TRUE : JNI_FALSE;
  return a == b ? JNI_TRUE : JNI_FALSE;
}

jfieldID JNICALL GetFieldID(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("GetFieldID");
  // Logged before the search, so failed lookups show up too, and a test can see how often code
  // looks a field up.
  fake->field_lookups.push_back(std::string(name) + ":" + signature);
  FakeObject* c = Obj(clazz);
  // Both name and signature must match. Only the class's own list is searched, so an inherited
  // field has to be listed on the class that is asked.
  for (size_t i = 0; i < c->fields.size(); ++i) {
    if (c->fields[i].name == name && c->fields[i].signature == signature) {
      return fake->FieldId(c, i);
    }
  }
  fake->Raise("java/lang/NoSuchFieldError", name);
  return nullptr;
}

// The one method modelled is the void constructor.
jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("GetMethodID");
  FakeObject* c = Obj(clazz);
  if (std::strcmp(name, "<init>") == 0 && std::strcmp(signature, "()V") == 0 &&
      c->has_void_constructor) {
    // The class pointer itself serves as the method id; it only has to be non-null, because
    // NewObjectV ignores it.
    return reinterpret_cast<jmethodID>(c);
  }
  fake->Raise("java/lang/NoSuchMethodError", name);
  return nullptr;
}

// The C++ JNIEnv::NewObject wrapper forwards its variable arguments to this slot, which is why
// misuse is logged as "NewObject". No constructor code runs, so the new instance's fields read as
// their defaults.
jobject JNICALL NewObjectV(JNIEnv* env, jclass clazz, jmethodID, va_list) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("NewObject");
  if (fake->fail_new_object) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  return fake->NewInstance(Obj(clazz)->class_name);
}

jobject JNICALL AllocObject(JNIEnv* env, jclass clazz) {
  return FakeFrom(env)->NewInstance(Obj(clazz)->class_name);
}

// Long, int and boolean fields share the longs map, keyed by field name alone. A field that was
// never set reads as 0, as a fresh Java object's would. The declared signature is not checked
// against the accessor used.
jlong JNICALL GetLongField(JNIEnv* env, jobject object, jfieldID id) {
  const FakeField* field = FakeFrom(env)->FieldFromId(id);
  auto it = Obj(object)->longs.find(field->name);
  return it == Obj(object)->longs.end() ? 0 : it->second;
}

void JNICALL SetLongField(JNIEnv* env, jobject object, jfieldID id, jlong value) {
  Obj(object)->longs[FakeFrom(env)->FieldFromId(id)->name] = value;
}

jint JNICALL GetIntField(JNIEnv* env, jobject object, jfieldID id) {
  // Narrowing keeps the low 32 bits, so a stored 4294967303 reads back as 7.
  return static_cast<jint>(GetLongField(env, object, id));
}

void JNICALL SetIntField(JNIEnv* env, jobject object, jfieldID id, jint value) {
  SetLongField(env, object, id, value);
}

jboolean JNICALL GetBooleanField(JNIEnv* env, jobject object, jfieldID id) {
  return GetLongField(env, object, id) != 0 ? JNI_TRUE : JNI_FALSE;
}

void JNICALL SetBooleanField(JNIEnv* env, jobject object, jfieldID id, jboolean value) {
  // Stores exactly 0 or 1, so a test that inspects longs need not allow for other non-zero values.
  SetLongField(env, object, id, value != 0 ? 1 : 0);
}

// Floats have a map of their own, so a field written here still reads as 0 through GetLongField.
jfloat JNICALL GetFloatField(JNIEnv* env, jobject object, jfieldID id) {
  const FakeField* field = FakeFrom(env)->FieldFromId(id);
  auto it = Obj(object)->floats.find(field->name);
  return it == Obj(object)->floats.end() ? 0.0f : it->second;
}

void JNICALL SetFloatField(JNIEnv* env, jobject object, jfieldID id, jfloat value) {
  Obj(object)->floats[FakeFrom(env)->FieldFromId(id)->name] = value;
}

jobject JNICALL GetObjectField(JNIEnv* env, jobject object, jfieldID id) {
  const FakeField* field = FakeFrom(env)->FieldFromId(id);
  auto it = Obj(object)->object_fields.find(field->name);
  return it == Obj(object)->object_fields.end() ? nullptr : it->second;
}

void JNICALL SetObjectField(JNIEnv* env, jobject object, jfieldID id, jobject value) {
  Obj(object)->object_fields[FakeFrom(env)->FieldFromId(id)->name] = value;
}

// Gives null if the object's class was never registered, because NewInstance accepts a name
// without checking it.
jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
  return reinterpret_cast<jclass>(FakeFrom(env)->FindClassByName(Obj(object)->class_name));
}

// Each kind keeps its elements in a different vector. Anything that is not a float or object array
// is measured by its bytes.
jsize JNICALL GetArrayLength(JNIEnv*, jarray array) {
  FakeObject* a = Obj(array);
  switch (a->kind) {
    case FakeObject::kFloatArray:
      return static_cast<jsize>(a->float_elements.size());
    case FakeObject::kObjectArray:
      return static_cast<jsize>(a->elements.size());
    default:
      return static_cast<jsize>(a->bytes.size());
  }
}

bool RegionInside(FakeJniEnv* fake, size_t size, jsize start, jsize length) {
  // The sum is taken in 64 bits, since start 2147483647 plus length 1 would overflow a jsize. For
  // an array of 10, start 8 with length 3 reaches 11 and is refused, while start 10 with length 0
  // is allowed.
  if (start < 0 || length < 0 || static_cast<int64_t>(start) + length > static_cast<int64_t>(size)) {
    fake->Raise("java/lang/ArrayIndexOutOfBoundsException", "region outside the array");
    return false;
  }
  return true;
}

jbyteArray JNICALL JniNewByteArray(JNIEnv* env, jsize length) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("NewByteArray");
  // A negative length has to be caught before the cast to size_t, which would turn -1 into an
  // enormous size.
  if (fake->fail_new_array || length < 0) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  // The vector's elements start at zero, matching a new Java array.
  return fake->NewByteArray(std::vector<int8_t>(static_cast<size_t>(length)));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                const jbyte* in) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("SetByteArrayRegion");
  std::vector<int8_t>& bytes = Obj(array)->bytes;
  if (!RegionInside(fake, bytes.size(), start, length)) return;
  // With nothing to copy, memcpy is skipped, as it must not be given null pointers even for zero
  // bytes.
  if (length > 0) std::memcpy(bytes.data() + start, in, static_cast<size_t>(length));
}

jfloatArray JNICALL NewFloatArray(JNIEnv* env, jsize length) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("NewFloatArray");
  if (fake->fail_new_array || length < 0) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  FakeObject* a = fake->Make(FakeObject::kFloatArray);
  a->float_elements.assign(static_cast<size_t>(length), 0.0f);
  return reinterpret_cast<jfloatArray>(a);
}

void JNICALL SetFloatArrayRegion(JNIEnv* env, jfloatArray array, jsize start, jsize length,
                                 const jfloat* in) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("SetFloatArrayRegion");
  std::vector<float>& values = Obj(array)->float_elements;
  if (!RegionInside(fake, values.size(), start, length)) return;
  for (jsize i = 0; i < length; ++i) values[static_cast<size_t>(start + i)] = in[i];
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass element_class,
                                    jobject initial) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("NewObjectArray");
  if (fake->fail_new_array || length < 0) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  FakeObject* a = fake->Make(FakeObject::kObjectArray);
  // Holds the element class's name, not the name of an array type.
  a->class_name = Obj(element_class)->class_name;
  // Every slot gets the same reference, so a non-null initial object is shared and not copied.
  a->elements.assign(static_cast<size_t>(length), initial);
  return reinterpret_cast<jobjectArray>(a);
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
  FakeJniEnv* fake = FakeFrom(env);
  std::vector<jobject>& elements = Obj(array)->elements;
  // A single index is checked as a region of length 1, so index 3 in an array of 3 raises the
  // out-of-bounds error.
  if (!RegionInside(fake, elements.size(), index, 1)) return nullptr;
  return elements[static_cast<size_t>(index)];
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("SetObjectArrayElement");
  std::vector<jobject>& elements = Obj(array)->elements;
  if (!RegionInside(fake, elements.size(), index, 1)) return;
  elements[static_cast<size_t>(index)] = value;
}

void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize length,
                                jbyte* out) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("GetByteArrayRegion");
  // Recorded before the range check, so refused reads also appear in the log, in call order.
  fake->region_reads.push_back({start, length});
  const std::vector<int8_t>& bytes = Obj(array)->bytes;
  if (!RegionInside(fake, bytes.size(), start, length)) return;
  if (length > 0) std::memcpy(out, bytes.data() + start, static_cast<size_t>(length));
}

// The elements are an exactly sized heap copy, so a read past the array's
// end is caught by AddressSanitizer.
jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* is_copy) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("GetByteArrayElements");
  if (fake->fail_array_elements) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  const std::vector<int8_t>& bytes = Obj(array)->bytes;
  void* copy = nullptr;
  // At least one byte is requested so that an empty array still gets a usable pointer; a null
  // result would look like a failure to the caller. Memory from posix_memalign is released with
  // plain free, which ReleaseByteArrayElements does.
  if (posix_memalign(&copy, 16, bytes.empty() ? 1 : bytes.size()) != 0) std::abort();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  if (is_copy != nullptr) *is_copy = JNI_TRUE;
  ++fake->elements_acquired;
  return static_cast<jbyte*>(copy);
}

// Mode 0 copies back and frees, JNI_COMMIT copies back but keeps the buffer, and JNI_ABORT frees
// without copying. After a commit, elements_acquired therefore stays up until a second call ends
// the loan. JNI permits this call while an exception is pending, so none is noted.
void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elements, jint mode) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->release_modes.push_back(mode);
  std::vector<int8_t>& bytes = Obj(array)->bytes;
  if (mode != JNI_ABORT && !bytes.empty()) std::memcpy(bytes.data(), elements, bytes.size());
  if (mode != JNI_COMMIT) {
    --fake->elements_acquired;
    std::free(elements);
  }
}

jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length) {
  FakeJniEnv* fake = FakeFrom(env);
  fake->NoteCallWhilePending("NewString");
  // Strings share the array failure switch, so setting fail_new_array makes this call fail too.
  if (fake->fail_new_array) {
    fake->Raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  FakeObject* s = fake->Make(FakeObject::kString);
  // The units are copied, so the caller may reuse its buffer straight away. The length counts
  // UTF-16 units, not characters: one emoji outside the basic plane counts as 2.
  s->text.assign(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(length));
  return reinterpret_cast<jstring>(s);
}

// Slot and value must deduce the same type, so a function whose signature differs from the JNI
// table's entry fails to compile.
template <typename Function>
void Install(Function* slot, Function value) {
  *slot = value;
}

}  // namespace

FakeJniEnv::FakeJniEnv() {
  // Every slot (all of them pointers) starts as the abort stub.
  void (*unmodelled)() = Unmodelled;
  // The table is filled as a flat array of pointers, reserved entries included. This has to
  // precede the Install calls, which would otherwise be overwritten by the stub.
  void** slots = reinterpret_cast<void**>(&table);
  for (size_t i = 0; i < sizeof(table) / sizeof(void*); ++i) {
    std::memcpy(&slots[i], &unmodelled, sizeof(void*));
  }
  Install(&table.FindClass, FindClass);
  Install(&table.ThrowNew, ThrowNew);
  Install(&table.ExceptionOccurred, ExceptionOccurred);
  Install(&table.ExceptionClear, ExceptionClear);
  Install(&table.ExceptionCheck, ExceptionCheck);
  Install(&table.DeleteLocalRef, DeleteLocalRef);
  Install(&table.NewLocalRef, NewLocalRef);
  Install(&table.NewGlobalRef, NewGlobalRef);
  Install(&table.DeleteGlobalRef, DeleteGlobalRef);
  Install(&table.IsSameObject, IsSameObject);
  Install(&table.GetFieldID, GetFieldID);
  Install(&table.GetMethodID, GetMethodID);
  Install(&table.NewObjectV, NewObjectV);
  Install(&table.AllocObject, AllocObject);
  Install(&table.GetLongField, GetLongField);
  Install(&table.SetLongField, SetLongField);
  Install(&table.GetArrayLength, GetArrayLength);
  Install(&table.GetByteArrayRegion, GetByteArrayRegion);
  Install(&table.GetByteArrayElements, GetByteArrayElements);
  Install(&table.ReleaseByteArrayElements, ReleaseByteArrayElements);
  Install(&table.NewString, NewString);
  Install(&table.GetIntField, GetIntField);
  Install(&table.SetIntField, SetIntField);
  Install(&table.GetBooleanField, GetBooleanField);
  Install(&table.SetBooleanField, SetBooleanField);
  Install(&table.GetFloatField, GetFloatField);
  Install(&table.SetFloatField, SetFloatField);
  Install(&table.GetObjectField, GetObjectField);
  Install(&table.SetObjectField, SetObjectField);
  Install(&table.GetObjectClass, GetObjectClass);
  Install(&table.NewByteArray, JniNewByteArray);
  Install(&table.SetByteArrayRegion, SetByteArrayRegion);
  Install(&table.NewFloatArray, NewFloatArray);
  Install(&table.SetFloatArrayRegion, SetFloatArrayRegion);
  Install(&table.NewObjectArray, NewObjectArray);
  Install(&table.GetObjectArrayElement, GetObjectArrayElement);
  Install(&table.SetObjectArrayElement, SetObjectArrayElement);
  // Points into this very object, so a copied or moved fake would still use the first one's table.
  jni_env.functions = &table;

  static const char* const kExceptionClasses[] = {
      "java/lang/OutOfMemoryError",       "java/lang/NoClassDefFoundError",
      "java/lang/NoSuchFieldError",       "java/lang/NoSuchMethodError",
      "java/lang/RuntimeException",       "java/lang/NullPointerException",
      "java/lang/IllegalArgumentException", "java/lang/ArrayIndexOutOfBoundsException",
      "java/lang/IllegalStateException",  "java/lang/UnsupportedOperationException",
  };
  for (const char* name : kExceptionClasses) AddClass(name, {}, true);
  // A second fake alive at the same time would steal the JNI calls of the first, so it aborts
  // here.
  if (g_fake != nullptr) std::abort();
  g_fake = this;
}

FakeJniEnv::~FakeJniEnv() { g_fake = nullptr; }

FakeJniEnv* FakeFrom(JNIEnv* env) {
  // Comparing addresses also catches a JNIEnv left over from another fake, instead of letting it
  // work on the wrong state.
  if (g_fake == nullptr || env != &g_fake->jni_env) std::abort();
  return g_fake;
}

FakeObject* FakeJniEnv::AddClass(const std::string& name, std::vector<FakeField> fields,
                                 bool has_void_constructor) {
  FakeObject* clazz = Make(FakeObject::kClass);
  clazz->class_name = name;
  clazz->fields = std::move(fields);
  clazz->has_void_constructor = has_void_constructor;
  // Registering a name again replaces the map entry, so later lookups see the new record. The
  // older one stays alive, and class references already handed out keep pointing to it.
  classes[name] = clazz;
  return clazz;
}

jobject FakeJniEnv::NewInstance(const std::string& class_name) {
  FakeObject* object = Make(FakeObject::kInstance);
  object->class_name = class_name;
  return reinterpret_cast<jobject>(object);
}

jbyteArray FakeJniEnv::NewByteArray(const std::vector<int8_t>& bytes) {
  FakeObject* array = Make(FakeObject::kByteArray);
  array->bytes = bytes;
  return reinterpret_cast<jbyteArray>(array);
}

// Makes a non-null reference that IsSameObject treats as null, for testing code that checks weak
// references.
jobject FakeJniEnv::NewClearedReference() {
  FakeObject* object = Make(FakeObject::kInstance);
  object->cleared = true;
  return reinterpret_cast<jobject>(object);
}

// A later raise overwrites an earlier one, so only the last exception is visible to TakeRaised.
void FakeJniEnv::Raise(const std::string& class_name, const std::string& message) {
  pending = true;
  pending_class = class_name;
  pending_message = message;
}

// Collects the misuse and lets the call proceed; it comes to light when TakeRaised runs or a test
// reads the list.
void FakeJniEnv::NoteCallWhilePending(const char* call) {
  if (pending) misuse.push_back(std::string(call) + " with " + pending_class + " pending");
}

FakeObject* FakeJniEnv::Make(FakeObject::Kind kind) {
  // Each record has its own heap allocation, so its address stays fixed as the list grows. Every
  // reference handed out depends on that.
  objects.push_back(std::make_unique<FakeObject>());
  objects.back()->kind = kind;
  return objects.back().get();
}

FakeObject* FakeJniEnv::FindClassByName(const std::string& name) {
  auto it = classes.find(name);
  return it == classes.end() ? nullptr : it->second;
}

jfieldID FakeJniEnv::FieldId(FakeObject* clazz, size_t index) {
  field_ids.push_back({clazz, index});
  // The id is the entry's position plus one: the first is 1, so a valid id is never null. Each
  // successful lookup adds an entry, so looking up one field twice gives two ids that lead to the
  // same field.
  return reinterpret_cast<jfieldID>(static_cast<uintptr_t>(field_ids.size()));
}

const FakeField* FakeJniEnv::FieldFromId(jfieldID id) const {
  // A null id wraps round to the largest size_t and fails the range check, so it aborts like any
  // other unknown id.
  size_t index = static_cast<size_t>(reinterpret_cast<uintptr_t>(id)) - 1;
  if (index >= field_ids.size()) std::abort();
  return &field_ids[index].first->fields[field_ids[index].second];
}

testing::AssertionResult TakeRaised(FakeJniEnv* fake, const std::string& class_name,
                                    const std::string& message) {
  testing::AssertionResult result = testing::AssertionSuccess();
  if (!fake->pending) {
    result = testing::AssertionFailure() << "nothing raised; expected " << class_name << ": "
                                         << message;
  } else if (fake->pending_class != class_name || fake->pending_message != message) {
    result = testing::AssertionFailure() << "raised " << fake->pending_class << ": "
                                         << fake->pending_message << "; expected " << class_name
                                         << ": " << message;
  } else if (!fake->misuse.empty()) {
    // Misuse is reported only once the exception itself matches, and just its first entry is
    // shown. The list is not emptied here, so later calls on this fake fail as well.
    result = testing::AssertionFailure() << "JNI misuse: " << fake->misuse.front();
  }
  // Cleared on failure too, so one wrong exception does not make the JNI calls that follow count
  // as misuse.
  fake->pending = false;
  return result;
}

}  // namespace osvi_testing
