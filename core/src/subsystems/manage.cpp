// Managing memories on the host's behalf (manage.h).
#include "subsystems/manage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "records/error.h"
#include "support/atomic_file.h"

namespace norvex_core {

std::vector<StoredMemory> list_memories(const StorageBackend& storage,
                                        std::optional<std::string_view> tier,
                                        std::optional<std::string_view> channel,
                                        std::optional<Uuid> person_id, uint64_t limit,
                                        std::optional<Instant> until) {
    MemoryQuery query;
    query.until = until;
    if (tier) {
        query.tier = memory_tier_from_str(*tier);
        if (!query.tier) {
            throw NorvexError::invalid_input(
                "tier must be one of \"episodic\", \"semantic\", \"procedural\", \"working\"");
        }
    }
    if (channel) query.channel = std::string(*channel);
    query.person_id = person_id;
    query.limit = limit;
    return storage.list_stored(query);
}

bool MemoryManager::remove(const Uuid& id) const {
    const bool existed = storage.remove_memory(id);
    index.removed(id);
    return existed;
}

uint64_t MemoryManager::forget_person(const Uuid& person_id) const {
    const std::vector<Uuid> removed = storage.forget_person(person_id);
    for (const Uuid& id : removed) index.removed(id);
    return removed.size();
}

namespace {

[[noreturn]] void write_failed(std::string_view path, int err) {
    std::string msg = "cannot write export file ";
    msg += path;
    msg += ": ";
    msg += std::strerror(err);
    throw NorvexError::storage(std::move(msg));
}

[[noreturn]] void refuse(std::string_view path, std::string_view why) {
    std::string msg = "path ";
    msg += path;
    msg += ' ';
    msg += why;
    throw NorvexError::invalid_input(std::move(msg));
}

// The name a path has once the symbolic links of its folders are resolved (its last part is
// kept as written); the path as given when its folder does not resolve.
std::string canonical_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out(resolved);
    std::free(resolved);
    if (out != "/") out += '/';
    return out + name;
}

// Whether the target names one of the protected files, by name or (when it exists) as the
// same file reached through another name.
bool is_protected(const std::string& target, const struct stat* existing,
                  const std::vector<std::string>& protected_files) {
    const std::string name = canonical_name(target);
    for (const std::string& file : protected_files) {
        if (name == canonical_name(file)) return true;
        struct stat st {};
        if (existing && ::stat(file.c_str(), &st) == 0 && st.st_dev == existing->st_dev &&
            st.st_ino == existing->st_ino)
            return true;
    }
    return false;
}

}  // namespace

uint64_t export_jsonl(const StorageBackend& storage, std::string_view path, bool overwrite,
                      const std::vector<std::string>& protected_files) {
    const std::string target(path);
    if (target.find('\0') != std::string::npos) {
        throw NorvexError::invalid_input("export path contains a NUL character");
    }
    if (target.empty()) throw NorvexError::invalid_input("export path is empty");
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode))
        refuse(target, "is a symbolic link: export writes a plain file only");
    if (is_protected(target, exists ? &st : nullptr, protected_files))
        refuse(target, "is the open database or one of its journal files");
    if (exists && !S_ISREG(st.st_mode)) refuse(target, "exists and is not a regular file");
    if (exists && !overwrite) refuse(target, "exists: replacing it needs overwrite");

    try {
        AtomicFile file(target);
        const uint64_t count = storage.export_records([&](std::string_view line) {
            // Inside the storage's lock only its own error may escape: any other exception
            // would mark the lock as held by a crashed operation.
            try {
                file.write(line);
                file.write("\n");
            } catch (const std::system_error& e) {
                write_failed(path, e.code().value());
            }
        });
        file.commit(overwrite);
        return count;
    } catch (const std::system_error& e) {
        // A file that appeared after the check above is refused as the check would have.
        if (e.code().value() == EEXIST && !overwrite)
            refuse(target, "exists: replacing it needs overwrite");
        write_failed(path, e.code().value());
    }
}

}  // namespace norvex_core
