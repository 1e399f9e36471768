// What the measurement needs from the system to read files. Each program
// implements it once, in its operating-system file; the tests pass in fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// An open file, as the implementation of file_system numbers it.
using file_id = std::intptr_t;

enum class open_status {
    opened,
    failed,         // missing, no access, not a file that opens for reading
    no_descriptor,  // the process or the system has no descriptor left
};

struct open_result {
    open_status status;
    file_id file;  // valid only when status is opened
    // When opened: whether the file is a stream (a pipe, FIFO, terminal,
    // device or socket), whose bytes each read takes away from every other
    // reader, rather than a regular file or a directory.
    bool stream;
    // When opened: the size of a regular file at the open, else 0 (also for
    // files whose size is unknown or 0, such as those of /proc).
    std::uint64_t size;
};

enum class read_status {
    ok,          // `bytes` bytes were read; 0 means the end of the file
    failed,      // a read error; what was read before stands, but is partial
    not_a_file,  // the name opened but is a directory, which reads nothing
    // The system had no descriptor, handle or memory for the read now (under
    // Wine a handle's first use takes a Unix descriptor; some file systems
    // are short of memory or buffers); nothing was read, and the same read
    // may work once another file is closed.
    out_of_resources,
};

struct read_result {
    read_status status;
    std::size_t bytes;  // meaningful only when status is ok
};

// What a name is, as the system tells before the name is opened.
enum class name_kind : unsigned char {
    unknown,    // not told: the look-up failed, or the system does not look
    regular,    // a regular file
    directory,  // a directory
    stream,     // a pipe, FIFO, terminal, device or socket
    missing,    // no file of that name (ENOENT, ENOTDIR): it cannot open
};

// One name of a batch for read_small_files().
struct small_file {
    const char* name;
    std::size_t bytes;  // how many, when whole
    bool whole;         // set when every byte was read, to the end
    name_kind kind;     // what the batch's look-up found; unknown if none
};

class file_system {
public:
    // look_up():
    //   What `name` is now, links followed (/dev/stdin leads to what standard
    //   input is), without opening it: missing only when no file of that
    //   name can be opened, unknown when the system does not say. Safe to
    //   call from several threads at once.
    virtual name_kind look_up(const char* name) = 0;

    // open():
    //   Opens the file `name` for reading as raw bytes, never writing it, and
    //   tells what kind of file it is. Safe to call from several threads at
    //   once.
    virtual open_result open(const char* name) = 0;

    // read():
    //   Reads up to `n` > 0 bytes into `buffer` from the file's current
    //   position and moves it on. Fewer bytes than asked do not mean the end;
    //   only 0 does. An interrupted read is retried, never reported.
    virtual read_result read(file_id file, unsigned char* buffer, std::size_t n) = 0;

    // read_at():
    //   As read(), from byte `offset` of the file; used only on files whose
    //   size at the open was not 0. Safe to call on the same file from
    //   several threads at once where share() gives out the file itself,
    //   or one handle it made for them all (the Windows program's, for a
    //   file in memory); a handle that share() made for one helper, and the
    //   file it was made from, are each read by one thread at a time, and
    //   may move their position.
    virtual read_result read_at(file_id file, std::uint64_t offset, unsigned char* buffer, std::size_t n) = 0;

    // close():
    //   Closes `file`; its result does not matter to the measurement.
    virtual void close(file_id file) = 0;

    // share():
    //   A handle to the open regular `file` for positioned reads on another
    //   thread: `file` itself where positioned reads of one handle run side
    //   by side, else a new handle to the same file, to be given back with
    //   unshare(). Nothing when a new one cannot be had: the caller then
    //   leaves the file to the thread that opened it.
    virtual std::optional<file_id> share(file_id file) = 0;

    // unshare():
    //   Gives back `shared`, from share(file), unless it is `file` itself.
    virtual void unshare(file_id file, file_id shared) = 0;

    // in_memory():
    //   Whether the bytes of the regular `file`, `size` of them, seem to be
    //   in memory now, so that reading them waits for no disk: a guess from
    //   a few places in the file. False when the system cannot tell.
    virtual bool in_memory(file_id file, std::uint64_t size) = 0;

    // prepare_batches():
    //   Sets up to `lanes` lanes for read_small_files(), one for each thread
    //   that will call it, and returns how many it set up: 0 where the
    //   system has no batched calls or refuses them. Called once, before any
    //   file is opened; a lane may hold a descriptor.
    virtual unsigned prepare_batches(unsigned lanes) = 0;

    // end_batches():
    //   Gives up `lane`, and the descriptor it holds, for the rest of the
    //   run: called by any thread while no batch runs on the lane, which
    //   then takes read_small_files() no more.
    virtual void end_batches(unsigned lane) = 0;

    // read_small_files():
    //   On `lane` (below what prepare_batches() returned, one thread at a
    //   time on each): reads every regular file of `files` that is at most
    //   `slice` bytes long whole, files[k] into `buffer` + k * `slice`, with
    //   few calls into the system, closes it, and sets its whole and bytes.
    //   Leaves whole false for every other file, which it has closed again
    //   or never opened: streams, directories, larger files, names that do
    //   not open, and whatever failed. Sets the kind of each name as
    //   look_up() would, where it looked the name up. At most
    //   schedule::batch_files files at once.
    virtual void read_small_files(unsigned lane, std::span<small_file> files, unsigned char* buffer,
                                  std::size_t slice) = 0;

    // free_descriptors():
    //   How many more files the process could have open at once now,
    //   counted up to `at_most`: `at_most` when it is that many or more, or
    //   when the system sets no such limit.
    virtual unsigned free_descriptors(unsigned at_most) = 0;

protected:
    ~file_system() = default;
};
