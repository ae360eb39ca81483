// Managing memories on the host's behalf (manage.h).
#include "manage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "error.h"

namespace norvex_core {

std::vector<StoredMemory> list_memories(const StorageBackend& storage,
                                        std::optional<std::string_view> tier,
                                        std::optional<std::string_view> channel,
                                        std::optional<Uuid> person_id, uint64_t limit) {
    // Each given argument narrows the filter; an absent one leaves its field unset, and limit is
    // passed to storage as it is.
    MemoryFilter filter;
    if (tier) {
        filter.tier = memory_tier_from_str(*tier);
        // An unknown tier text, including one that differs only in case, throws before storage is
        // touched.
        if (!filter.tier) {
            throw NorvexError::invalid_input(
                "tier must be one of \"episodic\", \"semantic\", \"procedural\", \"working\"");
        }
    }
    if (channel) filter.channel = std::string(*channel);
    filter.person_id = person_id;
    return storage.list_memories(filter, limit);
}

bool MemoryManager::remove(const Uuid& id) const {
    // Storage goes first; the index entry is then removed whether or not a row existed, so an
    // index entry that has no row is cleared too. The result reports only whether the row existed.
    const bool existed = storage.remove_memory(id);
    index.remove(id);
    return existed;
}

uint64_t MemoryManager::forget_person(const Uuid& person_id) const {
    // Storage returns the ids of the memories it deleted; each is then dropped from the index, and
    // the count of those ids is the result.
    const std::vector<Uuid> removed = storage.forget_person(person_id);
    for (const Uuid& id : removed) index.remove(id);
    return removed.size();
}

namespace {
// Deleter for the unique_ptr below, so a throw during the export still closes the file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

[[noreturn]] void write_failed(std::string_view path, int err) {
    std::string msg = "cannot write export file ";
    msg += path;
    msg += ": ";
    msg += std::strerror(err);
    throw NorvexError::storage(std::move(msg));
}
}  // namespace

uint64_t export_jsonl(const StorageBackend& storage, std::string_view path) {
    const std::string c_path(path);
    // c_str() would end the path at an embedded NUL and open a different file, so such a path is
    // refused.
    if (c_path.find('\0') != std::string::npos) {
        throw NorvexError::invalid_input("export path contains a NUL character");
    }
    // "wb" creates the file or truncates an existing one; a failed open reports fopen's errno.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(c_path.c_str(), "wb"));
    if (!file) write_failed(path, errno);
    // The callback throws on the first failed write, which leaves export_records early; the
    // unique_ptr then closes the partial file.
    const uint64_t count = storage.export_records([&](std::string_view line) {
        if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
            std::fputc('\n', file.get()) == EOF) {
            write_failed(path, errno);
        }
    });
    // Released first so that the deleter does not close the file a second time, and so that
    // fclose's result, which includes errors from flushing buffered data, can be checked.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) write_failed(path, errno);
    return count;
}

}  // namespace norvex_core
