#include "glib/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <unordered_map>

namespace orvelle::guard {
namespace {

// The next space-separated field of `text` as a number, advancing past it.
std::optional<long> nextNumber(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || (end != text.data() + text.size() && *end != ' ' && *end != '\n'))
    return {};
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

std::optional<ProcessEntry> parseStat(pid_t pid, std::string_view stat) {
  // "pid (comm) state ppid pgrp ...": the command name may hold anything, spaces and
  // parentheses included, so the fields start after its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return {};
  const char state = rest[1];
  rest.remove_prefix(2);
  const std::optional<long> parent = nextNumber(rest);
  const std::optional<long> group = nextNumber(rest);
  if (!parent || !group) return {};
  return ProcessEntry{pid, static_cast<pid_t>(*parent), static_cast<pid_t>(*group),
                      state == 'Z' || state == 'X'};
}

std::vector<ProcessEntry> descendantsOf(pid_t root, const std::vector<ProcessEntry>& table) {
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const ProcessEntry& entry : table)
    if (entry.pid != root) children.emplace(entry.parent, &entry);
  // Each entry has one parent, so each is reached once at most, whatever the table holds.
  std::vector<ProcessEntry> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      found.push_back(*it->second);
      parents.push_back(it->second->pid);
    }
  }
  return found;
}

std::vector<ProcessEntry> readProcessTable() {
  std::vector<ProcessEntry> table;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size()) continue;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // it has ended meanwhile
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n <= 0) continue;
    if (auto parsed = parseStat(pid, std::string_view(buffer, static_cast<size_t>(n))))
      table.push_back(*parsed);
  }
  closedir(proc);
  return table;
}

}  // namespace orvelle::guard
