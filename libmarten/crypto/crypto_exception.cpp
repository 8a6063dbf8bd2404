#include "crypto/crypto_exception.h"

namespace addon_exception {

namespace {
constexpr unsigned kEntryCount = 63;

const char16_t* EntryText(unsigned entry) {
    switch (entry) {
    case 1: return u"Системная криптографическая ошибка - 0x.";
    case 3: return u"Ошибка возврата параметра.";
    case 4: return u"Недостаточно памяти.";
    case 5: return u"Не удалось декодировать проверяемую подпись. Возможно, она пуста.";
    case 6: return u"Ошибка при импорте открытого ключа для проверки подписи.";
    case 11: return u"Ошибка получения криптоконтейнера.";
    case 15: return u"Ошибка открытия хранилища сертификата.";
    case 16: return u"Ошибка заполенения параметров сертификата.";
    case 17: return u"Ошибка поиска сертификата.";
    case 18: return u"Ошибка импорта открытого ключа.";
    case 19: return u"Ошибка экспорта ключа.";
    case 20: return u"Ошибка при открытии файла ключа.";
    case 21: return u"Ошибка при записи открытого ключа.";
    case 22: return u"Cертификат не найден.";
    case 23: return u"Ошибка создания контекста сертификата.";
    case 25: return u"Ошибка проверки сертификата.";
    case 26: return u"Неправильное имя хранилища сертификата.";
    case 28: return u"Ошибка чтения/записи файла сертификата.";
    case 29: return u"Ошибка импорта сертификата в хранилище.";
    case 30: return u"Ошибка конвертации.";
    case 31: return u"Ошибка при перечислении алгоритмов.";
    case 32: return u"Ошибка при перечислении контейнеров.";
    case 39: return u"Ошибка установки сертификата в контейнер.";
    case 42: return u"Ошибка создания хэша.";
    case 44: return u"Ошибка подписи хэшированных данных.";
    case 47: return u"Ошибка декодирования base64.";
    case 52: return u"Не удалось получить публичный ключ.";
    case 53: return u"Ошибка чтения файла crl.";
    case 54: return u"Ошибка декодирования аттрибутов сертифката";
    case 55: return u"Ошибка получения цепочки сертификатов.";
    case 56: return u"Пустое сообщение.";
    case 57: return u"Ошибка открытия зашифрованного сообщения.";
    case 58: return u"Ошибка получения параметров зашифрованного сообщения.";
    case 59: return u"Ошибка получения параметра ключа.";
    case 60: return u"Ошибка получения параметра криптопровайдера.";
    case 61: return u"Ошибка установки свойства сертификата.";
    case 62: return u"Ошибка установки сертификата в системное хранилище.";
    default: return u"";
    }
}
}  // namespace

std::u16string CryptoException::caption() const {
    return (id_ == 0 || id_ >= kEntryCount) ? u"" : u"Ошибка криптографии";
}

std::u16string CryptoException::text() const {
    if (flag_) return details_;
    return id_ < kEntryCount ? EntryText(id_) : u"";
}

int CryptoException::code() const { return id_ < kEntryCount ? id_ : 0; }

std::u16string CryptoException::code_text() const { return TwoDigitCodeText(code()); }

}  // namespace addon_exception
