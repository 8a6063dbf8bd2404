/*
 * Builds the caption, text and codes of CryptoException from a fixed 63-entry message table. An
 * exception either names an entry through id_, with any details appended to that entry's text, or
 * carries the system flag. A flagged exception is presented as entry 1, and its details are the
 * whole text. FromProviderError and the narrow-string constructor both produce flagged exceptions.
 * shownEntry maps both kinds to the entry that caption and code report.
 */
#include "crypto/crypto_exception.h"

#include <cstdio>

namespace addon_exception {

namespace {

// Texts of the message table by entry; entry 0 has none. Kept exactly as the
// component has always shown them.
const char16_t* const kEntryTexts[] = {
    u"",
    u"Системная криптографическая ошибка - 0x.",
    u"Неправильные параметры.",
    u"Ошибка возврата параметра.",
    u"Недостаточно памяти.",
    u"Не удалось декодировать проверяемую подпись. Возможно, она пуста.",
    u"Ошибка при импорте открытого ключа для проверки подписи.",
    u"Неподдерживаемый стандарт гост.",
    u"Контейнер уже существует.",
    u"Ошибка открытия криптопровайдера.",
    u"Ошибка установки параметров криптопровайдера.",
    u"Ошибка получения криптоконтейнера.",
    u"Ошибка генерации ключевой пары.",
    u"Ошибка получения параметров криптопровайдера.",
    u"Ошибка зыкрытия ключа.",
    u"Ошибка открытия хранилища сертификата.",
    u"Ошибка заполенения параметров сертификата.",
    u"Ошибка поиска сертификата.",
    u"Ошибка импорта открытого ключа.",
    u"Ошибка экспорта ключа.",
    u"Ошибка при открытии файла ключа.",
    u"Ошибка при записи открытого ключа.",
    u"Cертификат не найден.",  // a Latin capital C
    u"Ошибка создания контекста сертификата.",
    u"Ошибка получения закрытого ключа сертификата.",
    u"Ошибка проверки сертификата.",
    u"Неправильное имя хранилища сертификата.",
    u"Ошибка открытия файла сертификата.",
    u"Ошибка чтения/записи файла сертификата.",
    u"Ошибка импорта сертификата в хранилище.",
    u"Ошибка конвертации.",
    u"Ошибка при перечислении алгоритмов.",
    u"Ошибка при перечислении контейнеров.",
    u"Ошибка закрытия криптопровайдера.",
    u"Ошибка парсинга запроса.",
    u"Ошибка создания запроса на выпуск сертификата.",
    u"Ошибка освобождения ресурсов запроса.",
    u"Ошибка создания контейнера и запроса сертификата.",
    u"Ошибка создания контейнера.",
    u"Ошибка установки сертификата в контейнер.",
    u"Ошибка разделения строки параметров.",
    u"Ошибка с привязкой ключей в хранилище.",
    u"Ошибка создания хэша.",
    u"Ошибка хэширования данных.",
    u"Ошибка подписи хэшированных данных.",
    u"Ошибка проверки хэша.",
    u"Неверный пароль сертификата.",
    u"Ошибка декодирования base64.",
    u"Ошибка кодирования атрибутов сертификата.",
    u"Ошибка получения свойств сертификата.",
    u"Ошибка создания структуры критопровайдера.",
    u"Ошибка создания структуры криптоконтейнер.",
    u"Не удалось получить публичный ключ.",
    u"Ошибка чтения файла crl.",
    u"Ошибка декодирования аттрибутов сертифката",
    u"Ошибка получения цепочки сертификатов.",
    u"Пустое сообщение.",
    u"Ошибка открытия зашифрованного сообщения.",
    u"Ошибка получения параметров зашифрованного сообщения.",
    u"Ошибка получения параметра ключа.",
    u"Ошибка получения параметра криптопровайдера.",
    u"Ошибка установки свойства сертификата.",
    u"Ошибка установки сертификата в системное хранилище.",
};
// Derived from the initializer, so the 63 of the header must change together with the table; the
// static_assert stops the build when a text is added or dropped without updating it.
constexpr unsigned kEntryCount = sizeof(kEntryTexts) / sizeof(kEntryTexts[0]);
static_assert(kEntryCount == 63, "the message table has 63 entries");

}  // namespace

// Entry 1 with the flag set, so text() returns only these details. Each byte is sign-extended:
// byte 0x41 becomes unit 0x0041, byte 0xC3 (int8_t -61) becomes unit 0xFFC3.
CryptoException::CryptoException(const std::string& detail) : AddonException(1, 1) {
    for (char c : detail) details_.push_back(static_cast<char16_t>(static_cast<int8_t>(c)));
}

// Example: code 0x80090016 gives id 0x16 (22), text ending "- 0x80090016." plus the provider's
// text. Because the flag is set, the exception still shows and reports entry 1, not 22.
CryptoException CryptoException::FromProviderError(uint32_t code,
                                                   const std::u16string& providerText) {
    char hex[16];
    // A uint32_t never needs more than 8 hex digits, and %08X pads to at least 8, so the first 8
    // chars are always the whole code; append widens each ASCII char to one UTF-16 unit.
    std::snprintf(hex, sizeof hex, "%08X", code);
    std::u16string text = u"Системная криптографическая ошибка - 0x";
    text.append(hex, hex + 8);
    text += u".";
    if (!providerText.empty()) text += u" " + providerText;
    CryptoException e(static_cast<uint8_t>(code & 0xFF), 1, std::move(text));
    e.providerCode_ = code;
    return e;
}

// A flagged exception always presents entry 1 whatever its id, since its id may hold unrelated
// bits such as a provider code's low byte.
unsigned CryptoException::shownEntry() const { return flag_ ? 1u : id_; }

std::u16string CryptoException::caption() const {
    unsigned entry = shownEntry();
    // Entry 0 and ids past the table get an empty caption; every other entry shares one fixed
    // caption.
    return (entry == 0 || entry >= kEntryCount) ? u"" : u"Ошибка криптографии";
}

std::u16string CryptoException::text() const {
    if (flag_) return details_;
    // An id of 63 or more has no text even with details; entry 0 with details yields the details
    // after a single leading space.
    if (id_ >= kEntryCount) return u"";
    // A table entry keeps its text, which callers match; why it happened follows it.
    return details_.empty() ? kEntryTexts[id_] : kEntryTexts[id_] + (u" " + details_);
}

// Returns 0 for any id outside the table, so code() always stays within 0..62.
int CryptoException::code() const {
    unsigned entry = shownEntry();
    return entry < kEntryCount ? static_cast<int>(entry) : 0;
}

// A provider failure formats as code 1 and an out-of-range id as code 0, never the raw id or
// provider code.
std::u16string CryptoException::code_text() const { return TwoDigitCodeText(code()); }

}  // namespace addon_exception
