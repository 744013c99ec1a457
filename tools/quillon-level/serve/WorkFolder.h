// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The server's own folder under $TMPDIR, made with mkdtemp (0700, a random name): the uploads,
// the outputs and the curves, each under a name the server makes, so that nothing a client
// says ever becomes a path. It goes with everything in it when the server stops; a run that
// could not clean up (killed, or a second Ctrl-C) leaves it to the next start, which removes
// every such folder of this user whose process is gone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace quillon::serve
{

class WorkFolder
{
public:
    // Nothing, with the reason, when it cannot be made.
    static std::unique_ptr<WorkFolder> make(std::string& error);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& root() const { return folder; }
    std::filesystem::path uploads() const { return folder / "uploads"; }
    std::filesystem::path outputs() const { return folder / "outputs"; }
    std::filesystem::path curves() const { return folder / "curves"; }

private:
    explicit WorkFolder(std::filesystem::path made) : folder(std::move(made)) {}
    std::filesystem::path folder;
};

// The room the files may take: at most `most` bytes in all, and never so much that the disk
// of the work folder has less than `reserve` bytes left once everything claimed is written.
class DiskBudget
{
public:
    DiskBudget(std::filesystem::path folder, std::int64_t most, std::int64_t reserve);

    // One file's share: claimed before its bytes are written, given back unless kept.
    class Claim
    {
    public:
        explicit Claim(DiskBudget& owner) : budget(owner) {}
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // Room for `bytes` more; false when there is none (nothing is claimed then).
        bool grow(std::int64_t bytes);
        // `bytes` of the claim reached the disk.
        void wrote(std::int64_t bytes);
        // The file is complete: what was written stays counted (until dropped), the rest goes back.
        std::int64_t keep();
        // A file that someone else wrote (an output, claimed by its estimate) is complete at
        // `bytes`: those stay counted (until dropped), more or less than was claimed.
        void settle(std::int64_t bytes);

    private:
        DiskBudget& budget;
        std::int64_t claimed = 0, written = 0;
        bool kept = false;
    };

    // Counted bytes whose file is gone.
    void drop(std::int64_t bytes);

private:
    std::int64_t diskFree() const;

    std::filesystem::path folder;
    const std::int64_t most, reserve;
    std::mutex lock;
    std::int64_t held = 0;      // claimed or written, and kept
    std::int64_t unwritten = 0; // claimed, not yet on the disk
};

} // namespace quillon::serve
