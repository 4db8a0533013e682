#include "web/ResponsePolicy.h"

#include <algorithm>
#include <cctype>

namespace orvelle {
namespace {

bool isHttpWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isHttpWhitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHttpWhitespace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isAttachment(std::string_view contentDisposition) {
  const std::string_view type = trimmed(contentDisposition.substr(0, contentDisposition.find(';')));
  constexpr std::string_view kAttachment = "attachment";
  return std::ranges::equal(type, kAttachment, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

ResponseDecision decideResponse(bool canShow,
                                const std::vector<std::string_view>& contentDispositions) {
  if (!canShow) return ResponseDecision::drop;
  // Which of several headers the engine reads is its own affair: any one asking for a download
  // drops the response.
  if (std::ranges::any_of(contentDispositions, isAttachment)) return ResponseDecision::drop;
  return ResponseDecision::show;
}

}  // namespace orvelle
