#include "file_stream_object.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base64.h"
#include "core/exception.h"
#include "core/strings.h"
#include "core/temp_file.h"
#include "json_values.h"
#include "user_permission.h"

namespace {

const char* const kMethods[] = {"size", "close", "flush", "seek", "setSize", "read", "write"};

// One read call returns at most this much; the page reads on with further calls.
constexpr std::uint64_t kMaxReadPerCall = 16u << 20;

// Up to `count` bytes (no more than the cap per call) from the file's position. The buffer grows
// with what the file really gives, so a huge count on a small file commits no memory.
std::vector<unsigned char> readUpTo(core::IFile& file, std::uint64_t count)
{
    const std::uint64_t want = std::min(count, kMaxReadPerCall);
    std::vector<unsigned char> buffer;
    std::uint64_t piece = 64u << 10;
    while (buffer.size() < want) {
        const std::size_t have = buffer.size();
        const std::uint64_t asked = std::min<std::uint64_t>(want - have, piece);
        buffer.resize(have + asked);
        const std::uint64_t got = file.read(buffer.data() + have, asked);
        buffer.resize(have + got);
        if (got < asked)
            break;  // the end of the file
        piece *= 2;
    }
    return buffer;
}

}  // namespace

std::uint32_t requiredUInt32(const Json::Value& params, unsigned index)
{
    ArgDouble arg;
    getArgDouble(arg, params, index);
    if (!arg.present)
        throw invalid_args();
    if (!std::isfinite(arg.value))
        return 0;
    const double whole = std::fmod(std::trunc(arg.value), 4294967296.0);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(whole));
}

FileStreamScriptableObject::FileStreamScriptableObject()
{
    m_className = "FileStream";
    registerTables();
}

FileStreamScriptableObject::~FileStreamScriptableObject()
{
    if (m_file) {
        try {
            m_file->close();
        } catch (...) {
            // A failing close cannot be reported from a destructor.
        }
        m_file.reset();
    }
}

void FileStreamScriptableObject::open(const Json::Value& params)
{
    const bool temporary = requiredUInt32(params, 0) != 0;
    auto permissions = core::UserPermissionManager::instance();
    if (temporary) {
        // Asked even when the page says it asked: the page cannot know what a temporary file is.
        if (!permissions->checkTempFile())
            throw core::Exception(L"Operation was not permitted by user.");
        const std::uint32_t memoryLimit = requiredUInt32(params, 1);
        const std::uint32_t bufferSize = requiredUInt32(params, 2);
        m_file = core::createTempFile(memoryLimit, bufferSize);
        m_position = 0;
        m_size = 0;
        m_fileName = core::toMultibyteString(m_file->name());
        return;
    }
    ArgString path;
    getArgString(path, params, 1);
    const std::string& name = path.get();
    const std::uint32_t disposition = requiredUInt32(params, 2);
    const std::uint32_t access = requiredUInt32(params, 3);
    const std::uint32_t bufferSize = requiredUInt32(params, 4);
    if (!permissions->checkFileOpen(name, static_cast<int>(access), m_methodPermissionRequests))
        throw core::Exception(L"Operation was not permitted by user.");
    core::FilePtr file =
        core::createFileUtf8(name, static_cast<int>(disposition), static_cast<int>(access), bufferSize);
    m_position = file->seek(0, core::kSeekCurrent);
    m_size = 0;
    m_fileName = name;
    m_file = file;
}

bool FileStreamScriptableObject::methodTable(int operation, const std::string& name, Json::Value& params,
                                             Json::Value& result)
{
    return methodListStep(operation, name, kMethods, [&] { return run(params, result); });
}

bool FileStreamScriptableObject::propertyTable(int operation, const std::string&, Json::Value& value)
{
    if (operation == 0) {
        addProperty("fileName", &FileStreamScriptableObject::getFileName, nullptr);
        addProperty("positionLow", &FileStreamScriptableObject::getPositionLow, &FileStreamScriptableObject::ignore);
        addProperty("positionHigh", &FileStreamScriptableObject::getPositionHigh, &FileStreamScriptableObject::ignore);
        addProperty("sizeLow", &FileStreamScriptableObject::getSizeLow, &FileStreamScriptableObject::ignore);
        addProperty("sizeHigh", &FileStreamScriptableObject::getSizeHigh, &FileStreamScriptableObject::ignore);
        return true;
    }
    return propertyTableFromMap(operation, value);
}

core::IFile& FileStreamScriptableObject::requireFile()
{
    if (!m_file)
        throw fileext_exception("File is not opened", 0);
    return *m_file;
}

void FileStreamScriptableObject::encodeReadReply(const unsigned char* bytes, std::uint64_t count, Json::Value& result)
{
    const std::size_t size = static_cast<std::size_t>((count + 2) / 3 * 4);
    // A buffer far larger than this read needs is given back rather than kept.
    if (m_readText.capacity() > (4u << 20) && m_readText.capacity() / 4 > size)
        std::string().swap(m_readText);
    m_readText.clear();
    m_readText.reserve(size);
    core::base64EncodeText(m_readText, bytes, count, static_cast<std::uint32_t>(count * 2));
    // The reply is written before this object runs another method, so it can refer to the text
    // instead of holding a copy of it (base64 has no NUL to cut it short).
    result = Json::Value(Json::StaticString(m_readText.c_str()));
}

bool FileStreamScriptableObject::run(Json::Value& params, Json::Value& result)
{
    const std::string& m = m_methodName;
    if (m == "size") {
        core::IFile& file = requireFile();
        const std::uint64_t size = file.seek(0, core::kSeekEnd);
        m_size = size;
        file.seek(static_cast<std::int64_t>(m_position), core::kSeekBegin);
    } else if (m == "close") {
        requireFile().close();
    } else if (m == "flush") {
        requireFile().flush();
    } else if (m == "seek") {
        ArgBool forward;
        getArgBool(forward, params, 0);
        if (!forward.present)
            throw invalid_args();
        const std::uint64_t low = requiredUInt32(params, 1);
        const std::uint64_t high = requiredUInt32(params, 2);
        const std::uint32_t origin = requiredUInt32(params, 3);
        const std::int64_t offset = static_cast<std::int64_t>((high << 32) | low);
        m_position = requireFile().seek(forward.value ? offset : -offset, static_cast<int>(origin));
    } else if (m == "setSize") {
        const std::uint64_t low = requiredUInt32(params, 0);
        const std::uint64_t high = requiredUInt32(params, 1);
        const std::uint64_t size = (high << 32) | low;
        core::IFile& file = requireFile();
        file.seek(static_cast<std::int64_t>(size), core::kSeekBegin);
        file.setEnd();
        m_position = size;
    } else if (m == "read") {
        const std::uint32_t count = requiredUInt32(params, 0);
        core::IFile& file = requireFile();
        const std::vector<unsigned char> buffer = readUpTo(file, count);
        const std::uint64_t got = buffer.size();
        encodeReadReply(buffer.data(), got, result);
        m_position += got;
    } else if (m == "write") {
        ArgString data;
        getArgString(data, params, 0);
        const std::string& text = data.get();
        core::IFile& file = requireFile();
        if (text.empty())
            return true;
        auto bytes = core::base64DecodeToByteArray(core::toWideString(text));
        // A text that is not base64 must not be written as some other bytes.
        if (!bytes)
            throw invalid_args();
        if (bytes->size > 0)
            m_position += file.write(bytes->data, static_cast<std::uint64_t>(bytes->size));
    } else {
        return false;
    }
    return true;
}
