# jni.h: the NDK's sysroot has its own; elsewhere it comes from the host's
# OpenJDK 17, whose JNI types of linux/jni_md.h hold for 32-bit ARM too, so
# the cross build uses the same headers.
add_library(osvi_jni_headers INTERFACE)
if(NOT ANDROID)
  set(OSVI_JDK_HOME "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH "OpenJDK 17 home")
  if(NOT EXISTS "${OSVI_JDK_HOME}/include/jni.h")
    message(FATAL_ERROR "jni.h not found under ${OSVI_JDK_HOME}; run scripts/setup.sh")
  endif()
  target_include_directories(osvi_jni_headers SYSTEM INTERFACE
      "${OSVI_JDK_HOME}/include" "${OSVI_JDK_HOME}/include/linux")
endif()
