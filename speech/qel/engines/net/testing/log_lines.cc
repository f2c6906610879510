/*
 * Turns captured log entries into lines in their captured order, editing a copy of each text so
 * the entries stay unchanged.
 */
#include "speech/qel/engines/net/testing/log_lines.h"

#include "platform/android_log.h"

namespace qel_testing {

std::vector<std::string> LogLines(const std::vector<base::CapturedLogEntry>& entries) {
  std::vector<std::string> lines;
  for (const base::CapturedLogEntry& e : entries) {
    std::string text = e.text;
    if (e.tag == "native") {
      size_t space = text.find(' ');
      // Text without a space is kept whole; "a.cc:12 Hi" becomes "Hi".
      if (space != std::string::npos) text.erase(0, space + 1);
      if (!text.empty() && text.back() == '\n') text.pop_back();
    }
    lines.push_back(std::string(1, osvi_platform::LogPriorityLetter(e.priority)) + "/" + e.tag +
                    ": " + text);
  }
  return lines;
}

}  // namespace qel_testing
