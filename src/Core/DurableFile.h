#pragma once

#include <cstdint>
#include <string>

namespace qh {

// Appends the text to the file (created 0600 when missing) and returns once it is on disk.
void appendDurably(const std::string& path, const std::string& text);
// Appends without waiting for the disk: for a record whose loss in a system crash costs only work
// done again. The next durable append to the file takes it to disk along with its own.
void appendLazily(const std::string& path, const std::string& text);
// Replaces the file's contents with the text in one step (a new file renamed over it), on disk
// before it returns.
void replaceDurably(const std::string& path, const std::string& text);
// How many times this process asked the disk to keep a file's data so far: which records are
// durable is seen from outside.
uint64_t syncedWrites();

}  // namespace qh
