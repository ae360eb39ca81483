// AtomicFile: a file written whole or not at all. The bytes go to a new temporary file beside
// the target; commit() syncs it, renames it to the target's name and syncs the folder, so a
// crash at any moment leaves either the file that was there before or the complete new one.
#pragma once

#include <string>
#include <string_view>

namespace norvex_core {

class AtomicFile {
  public:
    // Creates the temporary file in the target's folder, readable and writable by its owner
    // only (0600, whatever the umask), and holds a lock on it for as long as this object
    // writes it. The target itself is not touched until commit(). Throws std::system_error
    // (the system's error code) when it cannot be created.
    //
    // A writer killed before its commit leaves its temporary file behind: the next AtomicFile
    // for the same target removes such leftovers (removed_stale() counts them). Only names of
    // this class's own pattern for that target (".{name}.XXXXXX.tmp"), regular files of this
    // user, that no writer holds locked and that were last written kStaleAfterSeconds or
    // longer ago are removed; a failure to remove one is ignored (the export does not need it).
    explicit AtomicFile(std::string target);
    static constexpr int kStaleAfterSeconds = 10;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes (buffered). Throws std::system_error.
    void write(std::string_view bytes);

    // Writes out the buffer, syncs and closes the file, then gives it the target's name and
    // syncs the folder. With `replace` an existing target is replaced in one step (a symbolic
    // link there is replaced itself, never followed); without it an existing target is left
    // alone and the commit fails with EEXIST, also when the target appeared after the caller
    // looked. Throws std::system_error; the temporary file is then removed on destruction.
    void commit(bool replace);

    // The leftovers of killed writers this object removed when it was made.
    size_t removed_stale() const { return removed_stale_; }

  private:
    void flush();
    void remove_stale(const std::string& folder, const std::string& name);

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
    size_t removed_stale_ = 0;
    std::string buffer_;
};

}  // namespace norvex_core
