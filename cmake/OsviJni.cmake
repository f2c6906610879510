# jni.h from the host's OpenJDK 17. The JNI types of linux/jni_md.h hold for
# 32-bit ARM too, so the cross build uses the same headers.
set(OSVI_JDK_HOME "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH "OpenJDK 17 home")
if(NOT EXISTS "${OSVI_JDK_HOME}/include/jni.h")
  message(FATAL_ERROR "jni.h not found under ${OSVI_JDK_HOME}; run scripts/setup.sh")
endif()
add_library(osvi_jni_headers INTERFACE)
target_include_directories(osvi_jni_headers SYSTEM INTERFACE
    "${OSVI_JDK_HOME}/include" "${OSVI_JDK_HOME}/include/linux")
