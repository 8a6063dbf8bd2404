#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>

// A request body made of pieces (strings held in memory and files read as they are sent),
// presented as one stream with a known total length.
class MultiplexStream {
public:
    class BaseStream {
    public:
        virtual ~BaseStream() = default;
        virtual uint32_t read(char* buffer, uint32_t count) = 0;
        virtual void rewind() = 0;
        // The open file this piece reads from, or -1 for a piece held in memory.
        virtual int descriptor() const { return -1; }
        // What names the piece in an error (a file's path).
        virtual std::string name() const { return std::string(); }
    };

    class StrStream : public BaseStream {
    public:
        explicit StrStream(const std::string& text);
        uint32_t read(char* buffer, uint32_t count) override;
        void rewind() override;

    private:
        std::istringstream m_stream;
    };

    class FileStream : public BaseStream {
    public:
        explicit FileStream(const std::string& path);
        // A file already open (taken over); `path` names it in errors.
        FileStream(int fd, const std::string& path) : m_path(path), m_fd(fd) {}
        ~FileStream() override;
        FileStream(const FileStream&) = delete;
        FileStream& operator=(const FileStream&) = delete;
        bool isOpen() const { return m_fd >= 0; }
        uint32_t read(char* buffer, uint32_t count) override;
        void rewind() override;
        int descriptor() const override { return m_fd; }
        std::string name() const override { return m_path; }

    private:
        std::string m_path;
        int m_fd = -1;
    };

    MultiplexStream() = default;
    MultiplexStream(const MultiplexStream&) = delete;
    MultiplexStream& operator=(const MultiplexStream&) = delete;

    MultiplexStream& addString(const std::string& text);
    // A file that cannot be opened (missing, a folder, unreadable) adds nothing.
    MultiplexStream& addFile(const char* path);
    // The regular file open as `fd` (taken over), read from its start; `path` names it in errors.
    MultiplexStream& addFile(int fd, const std::string& path);

    virtual void rewind();
    // Each piece gives exactly the length it was added with, so the body is exactly size()
    // bytes: a file that grew since is cut there; one that ends early stops the body (0 from
    // then on, changed() true).
    virtual uint32_t read(char* buffer, uint32_t count);
    virtual uint64_t size();

    // For a sender that hands files to the kernel (sendfile) rather than reading them: the
    // descriptor the next bytes come from when they come from a file piece, its position being
    // where the body stands, else -1. The sender sends at most fileLeft() bytes from it and
    // reports them with fileSent(); a file that gives nothing before that is reported with
    // fileEnded().
    int fileAtHand() const;
    uint64_t fileLeft() const;
    void fileSent(uint64_t count);
    void fileEnded();
    // Like read(), but stops before a file piece: only bytes held in memory.
    uint32_t readUpToFile(char* buffer, uint32_t count);

    // A file piece ended before the length it was added with (it changed while it was sent);
    // changedName() names it.
    bool changed() const { return m_changed; }
    const std::string& changedName() const { return m_changedName; }

    void clear();

private:
    struct Piece {
        std::shared_ptr<BaseStream> stream;
        uint64_t length;
        uint64_t taken;
    };
    void append(std::shared_ptr<BaseStream> piece, uint64_t length);
    // A file piece, as long as the open file is; nothing when it is not open or not regular.
    MultiplexStream& addPiece(std::shared_ptr<FileStream> piece);
    uint32_t readPieces(char* buffer, uint32_t count, bool stopAtFile);
    void pieceEnded();

    uint64_t m_total = 0;
    std::list<Piece> m_pieces;
    std::list<Piece>::iterator m_current = m_pieces.end();
    bool m_changed = false;
    std::string m_changedName;
};

// Sink of a response body.
class IWriter {
public:
    virtual ~IWriter() = default;
    virtual int put(char byte) = 0;
    virtual int write(const char* bytes, size_t count) = 0;
    virtual void open(const std::string& path) = 0;
    virtual bool isOpen() = 0;
    virtual int close() = 0;
};

class FileWriteStream : public IWriter {
public:
    FileWriteStream() = default;
    ~FileWriteStream() override;
    FileWriteStream(const FileWriteStream&) = delete;
    FileWriteStream& operator=(const FileWriteStream&) = delete;

    int put(char byte) override;
    int write(const char* bytes, size_t count) override;
    void open(const std::string& path) override;
    // The file `name` in the folder open as `folder`; `path` names it in errors.
    void openIn(int folder, const std::string& name, const std::string& path);
    // Writes to the new file open as `fd` (taken over, closed on failure): a file made for the
    // caller is never looked up by its name again. Under sudo it is given to the user behind it
    // when `toSudoUser`. `path` names it in errors.
    void adopt(int fd, const std::string& path, bool toSudoUser);
    // Empties the open file and writes from its start again, through the descriptor it holds (a
    // file with no name cannot be opened again); false with errno set when that failed.
    bool restart();
    // The open file's descriptor; -1 when none is open.
    int descriptor() const { return m_file ? ::fileno(m_file) : -1; }
    bool isOpen() override { return m_file != nullptr; }
    int close() override;

private:
    FILE* m_file = nullptr;
};
