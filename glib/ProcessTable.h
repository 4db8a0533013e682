// The processes of the system as /proc shows them, reduced to what the service guard needs to
// find everything the service started: who is whose parent, and in which process group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace orvelle::guard {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  bool ended = false;  // a zombie, waiting for its parent to collect it
};

// The contents of /proc/PID/stat of process `pid`; nothing when it is not such a line.
std::optional<ProcessEntry> parseStat(pid_t pid, std::string_view stat);

// Every process of `table` that descends from `root` (`root` excluded), parents before their
// children.
std::vector<ProcessEntry> descendantsOf(pid_t root, const std::vector<ProcessEntry>& table);

// The processes there are now; empty when /proc cannot be read.
std::vector<ProcessEntry> readProcessTable();

}  // namespace orvelle::guard
