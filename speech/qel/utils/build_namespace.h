// Sources compiled in both engine builds put their definitions between
// QEL_BEGIN_BUILD_NAMESPACE and QEL_END_BUILD_NAMESPACE inside namespace qel:
// the plain build defines them in qel, the NEON build's generated copy
// (compiled with QEL_NEON_BUILD, see cmake/QelBuilds.cmake) in qel::neon.
#ifndef SPEECH_QEL_UTILS_BUILD_NAMESPACE_H_
#define SPEECH_QEL_UTILS_BUILD_NAMESPACE_H_

#if defined(QEL_NEON_BUILD)
#define QEL_BEGIN_BUILD_NAMESPACE namespace neon {
#define QEL_END_BUILD_NAMESPACE }
#else
#define QEL_BEGIN_BUILD_NAMESPACE
#define QEL_END_BUILD_NAMESPACE
#endif

#endif  // SPEECH_QEL_UTILS_BUILD_NAMESPACE_H_
