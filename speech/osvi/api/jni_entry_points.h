// The 32 native methods of the six Java classes of com.zelvar.speech.osvi,
// as C declarations. Every JNI file includes this header, so the compiler
// checks each definition against the Java side: the second argument is the
// jclass of a static native method or the jobject of an instance method, and
// the argument types follow the Java declarations in java/src. A build with
// the Java tests compares this list with the headers that javac generates.
//
// Instance methods (the library writes fields of the object):
// DecimatingInputStream.nativeProcess and EchoCancellingInputStream.nativeProcess.
// Every other native method is static.
#ifndef OSVI_API_JNI_ENTRY_POINTS_H_
#define OSVI_API_JNI_ENTRY_POINTS_H_

#include <jni.h>

extern "C" {

// ---- DecimatingInputStream ----
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeNew(
    JNIEnv* env, jclass clazz, jint input_sample_rate, jint output_sample_rate,
    jint ideal_buffer_size);
// By the convention in jni_helpers.h a failed check returns 0, so a native caller cannot tell a
// failure from an empty result by the number alone. The pending Java exception makes the
// difference.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeProcess(
    JNIEnv* env, jobject stream, jlong handle, jbyteArray input, jint input_length,
    jbyteArray output, jint output_offset, jint output_length);
// This is the default JNI link name: package, class and method joined by underscores. Renaming the
// Java method or moving its class without changing the symbol surfaces only when the method is
// first called, as an UnsatisfiedLinkError.
JNIEXPORT jint JNICALL
Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeGetExtraSamplesNeededInInput(
    JNIEnv* env, jclass clazz, jlong handle);
// The handle arrives by value and no object comes with it, so native code cannot zero the Java
// field here. The Java side must drop its own copy, since a later call with the old value would
// pass the address of a released record.
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);

// ---- EchoCancellingInputStream ----
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeNew(
    JNIEnv* env, jclass clazz, jbyteArray echo_canceller_config, jint sample_rate);
// Mixed and reference audio have separate byte counts, so neither length may be assumed from the
// other. The output offset is in bytes too: 16-bit sample 160 starts at byte 320.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeProcess(
    JNIEnv* env, jobject stream, jlong handle, jbyteArray mixed_input, jint mixed_bytes_read,
    jbyteArray reference_input, jint reference_bytes_read, jbyteArray output,
    jint output_byte_offset, jint output_size_bytes);
// With no input array and no stream object, flushing can draw only on what is already held behind
// the handle, and it cannot update fields of the stream.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeFlush(
    JNIEnv* env, jclass clazz, jlong handle, jbyteArray output, jint output_byte_offset,
    jint output_size_bytes);
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeGetIdealOutputSize(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_EchoCancellingInputStream_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);

// ---- ZelvarEndpointerData ----
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew(
    JNIEnv* env, jclass clazz, jbyteArray endpointer_data_bytes, jint sample_rate);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);
// A zero handle in a data class raises NullPointerException, whereas streams, the endpointer and
// the recognizer raise IllegalStateException.
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeIdealBufferBytes(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT jstring JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeGetEndpointerModelId(
    JNIEnv* env, jclass clazz, jlong handle);

// ---- ZelvarEndpointer ----
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeNew(
    JNIEnv* env, jclass clazz, jobject endpointer_data);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);
// Both positions count bytes of 16-bit samples and must be even. A start_byte of 320 with a
// length_bytes of 640 covers samples 160 to 479.
JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeProcess(
    JNIEnv* env, jclass clazz, jlong handle, jbyteArray audio_buffer, jint start_byte,
    jint length_bytes);
// A void result leaves the pending exception as the only sign of failure.
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarEndpointer_nativeReset(
    JNIEnv* env, jclass clazz, jlong handle);

// ---- ZelvarHotwordData ----
JNIEXPORT jlong JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeNew(
    JNIEnv* env, jclass clazz, jbyteArray hotword_data_bytes, jint sample_rate,
    jint num_channels, jint channel_to_use, jboolean drop_coarse_stage);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT jstring JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeGetHotwordModelId(
    JNIEnv* env, jclass clazz, jlong handle);
// jboolean is an unsigned 8-bit type, so definitions need to return JNI_TRUE or JNI_FALSE. A wider
// integer such as 256 would be narrowed to 0 and read as false.
JNIEXPORT jboolean JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerVerificationEnabled(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT jboolean JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIsSpeakerModelCompatible(
    JNIEnv* env, jclass clazz, jlong handle, jbyteArray speaker_model);
JNIEXPORT jint JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeMaxNumImpostorAttemptsForVoiceUnlock(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT jint JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordData_nativeIdealBufferBytes(
    JNIEnv* env, jclass clazz, jlong handle);

// ---- ZelvarHotwordRecognizer ----
// nativeNew is overloaded, so both carry the long (signature-mangled) names.
JNIEXPORT jlong JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2(
    JNIEnv* env, jclass clazz, jobject hotword_data);
// The text after the double underscore encodes the argument types, with "_2" for ";" and "_3" for
// "[". Thus "_3_3B" means "[[B", a Java byte[][], which JNI passes as a jobjectArray whose
// elements are byte arrays. Changing either parameter type in Java changes this symbol.
JNIEXPORT jlong JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNew__Lcom_zelvar_speech_osvi_ZelvarHotwordData_2_3_3B(
    JNIEnv* env, jclass clazz, jobject hotword_data, jobjectArray speaker_model_bytes);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeClose(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeSetEnrollmentMode(
    JNIEnv* env, jclass clazz, jlong handle, jboolean enrollment_mode);
JNIEXPORT jobject JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeProcess(
    JNIEnv* env, jclass clazz, jlong handle, jbyteArray audio_buffer, jint start_byte,
    jint length_bytes);
JNIEXPORT jobject JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeAdaptSpeakerModel(
    JNIEnv* env, jclass clazz, jlong handle, jint speaker_index);
// No audio is passed in, so whatever this uses must already be held behind the handle, and the
// calls that supply audio have to come first.
JNIEXPORT jbyteArray JNICALL
Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeNewSpeakerFromProcessedAudio(
    JNIEnv* env, jclass clazz, jlong handle);
JNIEXPORT void JNICALL Java_com_zelvar_speech_osvi_ZelvarHotwordRecognizer_nativeReset(
    JNIEnv* env, jclass clazz, jlong handle);

}  // extern "C"

#endif  // OSVI_API_JNI_ENTRY_POINTS_H_
