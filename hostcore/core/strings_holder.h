#pragma once

#include <map>
#include <memory>
#include <string>

namespace core {

// The user-visible texts of the host, by id, in one of 23 languages.
class CStringsHolder {
public:
    static constexpr int kTextCount = 65;

    // Builds a fresh instance for a web-client address or locale name, makes it the
    // process-wide one and returns it.
    static std::shared_ptr<CStringsHolder> init(const std::string& name);
    // The process-wide instance; core::Exception before the first init.
    static std::shared_ptr<CStringsHolder> instance();

    // Loads one language by code (ASCII case ignored); false when no table matches.
    bool loadLanguage(const std::string& code);

    void getWide(const std::wstring& id, std::wstring& out) const;
    void getUtf8(const std::wstring& id, std::string& out) const;
    void getString(const std::string& id, std::string& out) const;
    // The text of id with its placeholders filled by the library's formatter.
    std::string format(const char* id, ...) const;

    // Static tables, exposed for checks over every language.
    static const char* const* ids();
    static int languageCount();
    static const char* languageCode(int index);
    static const char* const* languageTexts(int index);

private:
    std::map<std::wstring, std::wstring> m_texts;
};

}  // namespace core
