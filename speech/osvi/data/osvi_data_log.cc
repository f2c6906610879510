/*
 * Formats a printf-style message into a string and hands it to the Android log as one error entry.
 */
#include "speech/osvi/data/osvi_data_log.h"

#include <cstdarg>
#include <string>

#include "base/logging.h"
#include "platform/android_log.h"

namespace speech_data {

const char kOsviDataLogTag[] = "OsviData";

void LogDataError(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  base::AppendFormatted(&text, format, args);
  va_end(args);
  // Takes finished text, so a percent sign in it is not interpreted again.
  __android_log_write(ANDROID_LOG_ERROR, kOsviDataLogTag, text.c_str());
}

}  // namespace speech_data
