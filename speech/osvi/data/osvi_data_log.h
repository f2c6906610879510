// The engine's stream and record readers report to the Android log at the
// error priority under the tag "OsviData".
#ifndef SPEECH_OSVI_DATA_OSVI_DATA_LOG_H_
#define SPEECH_OSVI_DATA_OSVI_DATA_LOG_H_

namespace speech_data {

extern const char kOsviDataLogTag[];

// Formats like printf and writes one entry.
void LogDataError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_OSVI_DATA_LOG_H_
