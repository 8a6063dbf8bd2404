// Tables of the cryptography layers, built while the library loads and only
// read afterwards.

#include "addin/load_tables.h"

// Two of the key OIDs share one digest OID, while each of the other two maps to its own; a
// std::map lookup with any other OID finds nothing, and the keys are compared as exact strings.
const std::map<std::string, std::string> KeyAlgorithmHashOidMap = {
    {"1.2.643.2.2.20", "1.2.643.2.2.9"},
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
};

// Holds the same six provider types that CspList carries, one display name each; std::map keeps
// them in ascending type order (2, 75, 77, 78, 80, 81), not in the order written.
const std::map<uint32_t, std::wstring> CspDisplayNameMap = {
    {2, L"Infotecs Cryptographic Service Provider"},
    {75, L"Crypto-Pro GOST R 34.10-2001 KC1 CSP"},
    {77, L"Infotecs GOST 2012/512 Cryptographic Service Provider"},
    {78, L"Infotecs GOST 2012/1024 Cryptographic Service Provider"},
    {80, L"Crypto-Pro GOST R 34.10-2012 KC1 CSP"},
    {81, L"Crypto-Pro GOST R 34.10-2012 KC1 Strong CSP"},
};

// Only kinds 1, 2 and 3 are present; LookupAlgorithmClass turns every other kind, 0 and 4
// included, into 0 instead of throwing.
const std::map<int, int> AlgorithmKindOidGroupMap = {{1, 3}, {2, 1}, {3, 4}};

// Kind 1 lists types 2, 77 and 78, and kind 2 lists 75, 80 and 81; together they cover each
// provider type of CspList exactly once, and std::list keeps each group in written order.
const std::map<int, std::list<int>> CspKindProviderTypes = {{1, {2, 77, 78}}, {2, {75, 80, 81}}};

// Entry calls this while GostAlgorithmSetList is being built, so AlgorithmKindOidGroupMap must
// stay defined above that list: objects in one file are dynamically initialized in definition
// order, and a map not yet built cannot be searched.
int LookupAlgorithmClass(int kind) {
    auto it = AlgorithmKindOidGroupMap.find(kind);
    // find is used because operator[] is unavailable on a const map and at() would throw; a
    // missing kind yields 0. Example: kind 3 gives 4, kind 2 gives 1, kind 5 gives 0.
    return it == AlgorithmKindOidGroupMap.end() ? 0 : it->second;
}

namespace {
// Derives oidGroup from the kind so the rows below never state it by hand; Entry(1, 0x2E23, ...)
// gets group 3 and Entry(3, 0x801E, ...) gets group 4.
AlgorithmEntry Entry(int kind, uint32_t alg, const char* oid) {
    // Aggregate initialization fills the fields in declaration order (kind, algId, oid, oidGroup),
    // and the oid literal is copied into the std::string member.
    return AlgorithmEntry{kind, alg, oid, LookupAlgorithmClass(kind)};
}
}  // namespace

// In every set the hash and signature entries carry the same algId (0x801E, 0x8021 or 0x8022)
// while the public-key entry has its own, and each set lists two parameter OIDs. Generations 1, 2
// and 3 each appear once, so FindGostAlgorithmSet's first match is the only one.
const std::list<GostAlgorithmSet> GostAlgorithmSetList = {
    {1,
     {Entry(2, 0x801E, "1.2.643.2.2.9"), Entry(1, 0x2E23, "1.2.643.2.2.19"),
      Entry(3, 0x801E, "1.2.643.2.2.3")},
     {"1.2.643.2.2.36.0", "1.2.643.2.2.30.1"}},
    {2,
     {Entry(2, 0x8021, "1.2.643.7.1.1.2.2"), Entry(1, 0x2E49, "1.2.643.7.1.1.1.1"),
      Entry(3, 0x8021, "1.2.643.7.1.1.3.2")},
     {"1.2.643.2.2.36.0", "1.2.643.7.1.1.2.2"}},
    {3,
     {Entry(2, 0x8022, "1.2.643.7.1.1.2.3"), Entry(1, 0x2E3D, "1.2.643.7.1.1.1.2"),
      Entry(3, 0x8022, "1.2.643.7.1.1.3.3")},
     {"1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3"}},
};

// Walks the list in order and returns the address of the first set with that generation, or
// nullptr for anything but 1, 2 or 3. The address stays valid for the program's life because the
// list is const and std::list nodes never move.
const GostAlgorithmSet* FindGostAlgorithmSet(int generation) {
    for (const auto& set : GostAlgorithmSetList)
        if (set.generation == generation) return &set;
    return nullptr;
}

// Each record points into GostAlgorithmSetList, so that list must stay defined above this one;
// placed below it, FindGostAlgorithmSet would walk a list not yet constructed. Types 2 and 75
// share set 1, types 80 and 77 share set 2, and types 81 and 78 share set 3. Records keep the
// written order, not sorted by type.
const std::list<CspRecord> CspList = {
    {2, "Infotecs Cryptographic Service Provider", FindGostAlgorithmSet(1)},
    {75, "Crypto-Pro GOST R 34.10-2001 KC1 CSP", FindGostAlgorithmSet(1)},
    {80, "Crypto-Pro GOST R 34.10-2012 KC1 CSP", FindGostAlgorithmSet(2)},
    {81, "Crypto-Pro GOST R 34.10-2012 KC1 CSP", FindGostAlgorithmSet(3)},
    {77, "Infotecs GOST 2012/512 Cryptographic Service Provider", FindGostAlgorithmSet(2)},
    {78, "Infotecs GOST 2012/1024 Cryptographic Service Provider", FindGostAlgorithmSet(3)},
};

// Each folder ends in a slash, so appending a bare file name gives a full path with no separator;
// the vector keeps the written order, with the local 64-bit folder first and the plain system
// folder last.
const std::vector<std::string> Pkcs11LibraryFolders = {"/usr/local/lib64/", "/usr/lib64/",
                                                       "/usr/local/lib/", "/usr/lib/"};

// A lookup by any name other than these two finds nothing in the unordered_map. Inside each value,
// ordered_json keeps members in the written order: the first entry has four members, the second
// only its type and its PKCS#11 library path, and each "type" member repeats its own key.
const std::unordered_map<std::string, nlohmann::ordered_json> BackendDefaultSettings = {
    {"rutoken",
     {{"type", "rutoken"},
      {"pkcs11_library_path", "librtpkcs11ecp.so"},
      {"openssl_engine_library_path", "librtengine.so.3"},
      {"openssl_path", "libcrypto.so.3"}}},
    {"jacarta", {{"type", "jacarta"}, {"pkcs11_library_path", "libjcPKCS11-2.so"}}},
};

// A lookup with a code that is not listed, such as 10000 or 10703, finds nothing in this
// unordered_map. Most texts end with a space, while those of 10602 and 20000 do not.
const std::unordered_map<int, std::u16string> Pkcs11WrapperErrorTexts = {
    {10001, u"Ошибка декодирования base64 "},
    {10002, u"Не удалось подсчитать хэш "},
    {10101, u"Бэкенд не поддерживается "},
    {10102, u"Бэкенд не инициализирован "},
    {10103, u"Расширения не инициализированы или не установлены "},
    {10104, u"Engine библиотека для токена не инициализирована "},
    {10105, u"openssl не инициализирована "},
    {10201, u"Неверный слот "},
    {10202, u"Не удалось найти бэкенд для слота "},
    {10203, u"Бэкенд не инициализирован для слота "},
    {10301, u"Механизмы не найдены "},
    {10302, u"Механизм не поддерживается "},
    {10401, u"Объект не найден на слоте "},
    {10402, u"Сертификат уже присутствует на токене "},
    {10501, u"Ошибка разбора атрибутов "},
    {10502, u"Ошибка разбора атрибутов расширений "},
    {10601, u"Не удалось поместить подпись в выходной буфер "},
    {10602, u"Не удалось прочитать сертификат из буфера"},
    {10603, u"Не удалось поместить подпись в выходной буфер "},
    {10604, u"Не удалось зашифровать данные "},
    {10605, u"Не удалось дешифровать данные "},
    {10606, u"Ошибка чтения данных "},
    {10701, u"Ответ модуля PKCS#11 превышает допустимый предел "},
    {10702, u"Ответ модуля PKCS#11 не той длины, что даёт механизм "},
    {20000, u"Err"}
};

const std::u16string EmptyWrapperText;

// Keys run from 0 to 12 with no gaps, and std::map keeps them ascending. The values point to
// string literals, which have static storage duration, so the pointers stay valid for the whole
// program.
const std::map<uint8_t, const char16_t*> TokenExceptionTexts = {
    {0, u"nope"},
    {1, u"Системная ошибка."},
    {2, u"Ошибка загрузки библиотеки pkcs11."},
    {3, u"Ошибка получения экземпляра библиотеки pkcs11."},
    {4, u"Ошибка получения доступных механизмов токена."},
    {5, u"Указанный механизм не поддерживается ВК."},
    {6, u"Ключи, указанной длины, не поддерживаются."},
    {7, u"Ошибка поиска объекта на токене."},
    {8, u"Некорректный формат массива Distinguished Name."},
    {9, u"Некорректный формат массива Extensions Name."},
    {10, u"Ошибка декодирования base64."},
    {11, u"Ошибка вычисления хэша."},
    {12, u"Ключи данного типа не поддерживаются ВК."}
};

// Keyed by the PKCS#11 return codes named in the trailing comments; where no translation is given,
// the text is only the constant's name. A find needs the exact code, so a vendor code above
// 0x80000000 does not reach that last entry.
const std::map<uint64_t, const char16_t*> Pkcs11ExceptionTexts = {
    {0x0ull, u"Success"}  /* CKR_OK */,
    {0x1ull, u"CKR_CANCEL"}  /* CKR_CANCEL */,
    {0x2ull, u"Недостаточно памяти для выполнения функции на рабочей станции, где установлена библиотека."}  /* CKR_HOST_MEMORY */,
    {0x3ull, u"Слота с данным ID не существует."}  /* CKR_SLOT_ID_INVALID */,
    {0x5ull, u"Критическая ошибка, связанная с аппаратным обеспечением."}  /* CKR_GENERAL_ERROR */,
    {0x6ull, u"При выполнении функции возник сбой."}  /* CKR_FUNCTION_FAILED */,
    {0x7ull, u"Недопустимый аргумент."}  /* CKR_ARGUMENTS_BAD */,
    {0x8ull, u"CKR_NO_EVENT"}  /* CKR_NO_EVENT */,
    {0x9ull, u"CKR_NEED_TO_CREATE_THREADS"}  /* CKR_NEED_TO_CREATE_THREADS */,
    {0xAull, u"Библиотека не поддерживает блокировку для защиты потоков."}  /* CKR_CANT_LOCK */,
    {0x10ull, u"Невозможно установить или изменить значение атрибута приложением."}  /* CKR_ATTRIBUTE_READ_ONLY */,
    {0x11ull, u"Атрибут недоступен для чтения."}  /* CKR_ATTRIBUTE_SENSITIVE */,
    {0x12ull, u"Некорректный тип атрибута."}  /* CKR_ATTRIBUTE_TYPE_INVALID */,
    {0x13ull, u"Некорректное значение атрибута."}  /* CKR_ATTRIBUTE_VALUE_INVALID */,
    {0x20ull, u"Некорректные входные данные для выполнения криптографической операции."}  /* CKR_DATA_INVALID */,
    {0x21ull, u"Входные данные имеют некорректный размер для выполнения криптографической операции."}  /* CKR_DATA_LEN_RANGE */,
    {0x30ull, u"Ошибка при обращении к токену или слоту."}  /* CKR_DEVICE_ERROR */,
    {0x31ull, u"Недостаточно памяти токена для выполнения запрошенной функции."}  /* CKR_DEVICE_MEMORY */,
    {0x32ull, u"Токен был удален из слота во время выполнения функции."}  /* CKR_DEVICE_REMOVED */,
    {0x40ull, u"Для операции расшифрования переданы некорректно зашифрованные данные."}  /* CKR_ENCRYPTED_DATA_INVALID */,
    {0x41ull, u"Для операции расшифрования переданы зашифрованные данные некорректного размера."}  /* CKR_ENCRYPTED_DATA_LEN_RANGE */,
    {0x50ull, u"CKR_FUNCTION_CANCELED"}  /* CKR_FUNCTION_CANCELED */,
    {0x51ull, u"CKR_FUNCTION_NOT_PARALLEL"}  /* CKR_FUNCTION_NOT_PARALLEL */,
    {0x54ull, u"Запрашиваемая функция не поддерживается библиотекой."}  /* CKR_FUNCTION_NOT_SUPPORTED */,
    {0x60ull, u"Функции передан некорректный идентификатор (хэндл) ключа."}  /* CKR_KEY_HANDLE_INVALID */,
    {0x62ull, u"Недопустимый размер ключа."}  /* CKR_KEY_SIZE_RANGE */,
    {0x63ull, u"Тип ключа не соответствует данному механизму."}  /* CKR_KEY_TYPE_INCONSISTENT */,
    {0x64ull, u"CKR_KEY_NOT_NEEDED"}  /* CKR_KEY_NOT_NEEDED */,
    {0x65ull, u"CKR_KEY_CHANGED"}  /* CKR_KEY_CHANGED */,
    {0x66ull, u"CKR_KEY_NEEDED"}  /* CKR_KEY_NEEDED */,
    {0x67ull, u"CKR_KEY_INDIGESTIBLE"}  /* CKR_KEY_INDIGESTIBLE */,
    {0x68ull, u"Атрибуты ключа не позволяют выполнить операцию."}  /* CKR_KEY_FUNCTION_NOT_PERMITTED */,
    {0x69ull, u"Невозможно зашифровать ключ."}  /* CKR_KEY_NOT_WRAPPABLE */,
    {0x6Aull, u"Невозможно зашифровать ключ."}  /* CKR_KEY_UNEXTRACTABLE */,
    {0x70ull, u"Указан неправильный механизм для выполнения криптографической операции."}  /* CKR_MECHANISM_INVALID */,
    {0x71ull, u"Указаны неправильные параметры механизма для выполнения криптографической операции."}  /* CKR_MECHANISM_PARAM_INVALID */,
    {0x82ull, u"Функции передан некорректный идентификатор объекта"}  /* CKR_OBJECT_HANDLE_INVALID */,
    {0x90ull, u"Выполнение операции невозможно, поскольку такая операция уже выполняется."}  /* CKR_OPERATION_ACTIVE */,
    {0x91ull, u"Невозможно выполнить операцию в этой сессии."}  /* CKR_OPERATION_NOT_INITIALIZED */,
    {0xA0ull, u"Функции передан PIN-код, который не соответствует тому, который сохранен на токене."}  /* CKR_PIN_INCORRECT */,
    {0xA1ull, u"Значение PIN-кода содержит недопустимые символы."}  /* CKR_PIN_INVALID */,
    {0xA2ull, u"Недопустимая длина PIN-кода."}  /* CKR_PIN_LEN_RANGE */,
    {0xA3ull, u"Срок действия PIN-кода истек."}  /* CKR_PIN_EXPIRED */,
    {0xA4ull, u"Авторизация по данному PIN-коду невозможна."}  /* CKR_PIN_LOCKED */,
    {0xB0ull, u"Сессия была закрыта во время выполнения функции."}  /* CKR_SESSION_CLOSED */,
    {0xB1ull, u"Достигнуто предельное количество открытых сессий для данного токена."}  /* CKR_SESSION_COUNT */,
    {0xB3ull, u"Функции передан некорректный идентификатор сеанса."}  /* CKR_SESSION_HANDLE_INVALID */,
    {0xB4ull, u"Данный токен не поддерживает параллельные сессии."}  /* CKR_SESSION_PARALLEL_NOT_SUPPORTED */,
    {0xB5ull, u"Невозможно выполнить действие, поскольку это сессия R/O."}  /* CKR_SESSION_READ_ONLY */,
    {0xB6ull, u"Сессия с токеном уже открыта и поэтому токен не может быть инициализирован."}  /* CKR_SESSION_EXISTS */,
    {0xB7ull, u"CKR_SESSION_READ_ONLY_EXISTS"}  /* CKR_SESSION_READ_ONLY_EXISTS */,
    {0xB8ull, u"Уже открыта сессия R/W, поэтому открыть сессию R/O невозможно."}  /* CKR_SESSION_READ_WRITE_SO_EXISTS */,
    {0xC0ull, u" Неверное значение ЭЦП."}  /* CKR_SIGNATURE_INVALID */,
    {0xC1ull, u"Значение ЭЦП неверно по длине."}  /* CKR_SIGNATURE_LEN_RANGE */,
    {0xD0ull, u"Для создания объекта недостаточно атрибутов."}  /* CKR_TEMPLATE_INCOMPLETE */,
    {0xD1ull, u"Заданные атрибуты противоречат друг другу."}  /* CKR_TEMPLATE_INCONSISTENT */,
    {0xE0ull, u"Токен отсутствует в слоте во время вызова функции."}  /* CKR_TOKEN_NOT_PRESENT */,
    {0xE1ull, u"CKR_TOKEN_NOT_RECOGNIZED"}  /* CKR_TOKEN_NOT_RECOGNIZED */,
    {0xE2ull, u"CKR_TOKEN_WRITE_PROTECTED"}  /* CKR_TOKEN_WRITE_PROTECTED */,
    {0xF0ull, u"Функции передан некорректный идентификатор ключа дешифрования."}  /* CKR_UNWRAPPING_KEY_HANDLE_INVALID */,
    {0xF1ull, u"Недопустимый размер ключа дешифрования."}  /* CKR_UNWRAPPING_KEY_SIZE_RANGE */,
    {0xF2ull, u"Тип ключа дешифрования не соответствует данному механизму."}  /* CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT */,
    {0x100ull, u"Данный пользователь уже авторизован."}  /* CKR_USER_ALREADY_LOGGED_IN */,
    {0x101ull, u"Соответствующий пользователь не авторизован."}  /* CKR_USER_NOT_LOGGED_IN */,
    {0x102ull, u"Не инициализирован PIN-код пользователя."}  /* CKR_USER_PIN_NOT_INITIALIZED */,
    {0x103ull, u"Задан некорректный тип пользователя."}  /* CKR_USER_TYPE_INVALID */,
    {0x104ull, u"Другой пользователь уже авторизован."}  /* CKR_USER_ANOTHER_ALREADY_LOGGED_IN */,
    {0x105ull, u"Невозможно выполнить авторизацию Администратора и Пользователя одновременно."}  /* CKR_USER_TOO_MANY_TYPES */,
    {0x110ull, u"Задан некорректный зашифрованный ключ."}  /* CKR_WRAPPED_KEY_INVALID */,
    {0x112ull, u"Задана некорректная длина зашифрованного ключа."}  /* CKR_WRAPPED_KEY_LEN_RANGE */,
    {0x113ull, u"Функции передан некорректный идентификатор ключа шифрования."}  /* CKR_WRAPPING_KEY_HANDLE_INVALID */,
    {0x114ull, u"Недопустимый размер ключа шифрования."}  /* CKR_WRAPPING_KEY_SIZE_RANGE */,
    {0x115ull, u"Тип ключа шифрования не соответствует данному механизму."}  /* CKR_WRAPPING_KEY_TYPE_INCONSISTENT */,
    {0x120ull, u"CKR_RANDOM_SEED_NOT_SUPPORTED"}  /* CKR_RANDOM_SEED_NOT_SUPPORTED */,
    {0x121ull, u"Данный токен не поддерживает генерацию случайных чисел."}  /* CKR_RANDOM_NO_RNG */,
    {0x130ull, u"Функции переданы некорректные или не поддерживаемые параметры домена."}  /* CKR_DOMAIN_PARAMS_INVALID */,
    {0x150ull, u"Размер заданного буфера является недостаточным для вывода результатов выполнения функции."}  /* CKR_BUFFER_TOO_SMALL */,
    {0x160ull, u"CKR_SAVED_STATE_INVALID"}  /* CKR_SAVED_STATE_INVALID */,
    {0x170ull, u"CKR_INFORMATION_SENSITIVE"}  /* CKR_INFORMATION_SENSITIVE */,
    {0x180ull, u"CKR_STATE_UNSAVEABLE"}  /* CKR_STATE_UNSAVEABLE */,
    {0x190ull, u"Выполнение функции невозможно, так как библиотека не инициализирована."}  /* CKR_CRYPTOKI_NOT_INITIALIZED */,
    {0x191ull, u"Библиотека уже инициализирована."}  /* CKR_CRYPTOKI_ALREADY_INITIALIZED */,
    {0x1A0ull, u"CKR_MUTEX_BAD"}  /* CKR_MUTEX_BAD */,
    {0x1A1ull, u"CKR_MUTEX_NOT_LOCKED"}  /* CKR_MUTEX_NOT_LOCKED */,
    {0x200ull, u"Запрос на подпись был отклонен пользователем."}  /* CKR_FUNCTION_REJECTED */,
    {0x80000000ull, u"CKR_VENDOR_DEFINED"}  /* CKR_VENDOR_DEFINED */
};

namespace {
// map.emplace leaves an existing key untouched, so when one key is inserted twice the first name
// stays and the second call changes nothing; this is how the header's "first row wins" rule holds
// for the vendor table.
template <typename Map, typename Key>
void InsertFirstWins(Map& map, Key key, const char* name) {
    map.emplace(key, name);
}

// Runs once during load to fill VendorMechanismNames. Rows are inserted in written order, so that
// order decides which name a repeated key keeps. The result has 31 keys: the 31 rows before the
// key-type comment all use distinct keys, and the last three rows reuse keys already taken.
std::map<uint64_t, std::string> BuildVendorMechanismNames() {
    std::map<uint64_t, std::string> m;
    // The first seven keys (0x1210 to 0x1224) repeat entries of MechanismNames, here without
    // padding; since MechanismTypeName searches the standard table first, it still returns the
    // padded text for them.
    InsertFirstWins(m, 0x1210ull, "CKM_GOSTR3411");
    InsertFirstWins(m, 0x1211ull, "CKM_GOSTR3411_HMAC");
    InsertFirstWins(m, 0x1220ull, "CKM_GOST28147_KEY_GEN");
    InsertFirstWins(m, 0x1221ull, "CKM_GOST28147_ECB");
    InsertFirstWins(m, 0x1222ull, "CKM_GOST28147");
    InsertFirstWins(m, 0x1223ull, "CKM_GOST28147_MAC");
    InsertFirstWins(m, 0x1224ull, "CKM_GOST28147_KEY_WRAP");
    InsertFirstWins(m, 0xD4321004ull, "CKK_KUZNECHIK");
    InsertFirstWins(m, 0xD4321005ull, "CKM_GOSTR3410_512_KEY_PAIR_GEN");
    // Example: this row stores "CKM_GOSTR3410_512_KEY_PAIR_GEN" under 0xD4321005, and the later
    // "CKK_MAGMA" row for the same key leaves it there, so MechanismTypeName(0xD4321005) returns
    // the key-pair name and MechanismTypeOfName("CKK_MAGMA") returns -1.
    InsertFirstWins(m, 0xD4321006ull, "CKM_GOSTR3410_512");
    InsertFirstWins(m, 0xD4321007ull, "CKM_GOSTR3410_12_DERIVE");
    InsertFirstWins(m, 0xD4321008ull, "CKM_GOSTR3410_WITH_GOSTR3411_12_256");
    InsertFirstWins(m, 0xD4321009ull, "CKM_GOSTR3410_WITH_GOSTR3411_12_512");
    InsertFirstWins(m, 0xD4321012ull, "CKM_GOSTR3411_12_256");
    InsertFirstWins(m, 0xD4321013ull, "CKM_GOSTR3411_12_512");
    InsertFirstWins(m, 0xD4321014ull, "CKM_GOSTR3411_12_256_HMAC");
    InsertFirstWins(m, 0xD4321015ull, "CKM_GOSTR3411_12_512_HMAC");
    // This row and the next give two keys the same name; MechanismTypeOfName for that name returns
    // 0xD4321028, the smaller key, because std::map iterates keys in ascending order.
    InsertFirstWins(m, 0xD4321028ull, "CKM_KDF_TREE_GOSTR3411_2012_256");
    InsertFirstWins(m, 0xD432102Aull, "CKM_KDF_TREE_GOSTR3411_2012_256");
    InsertFirstWins(m, 0xD432102Bull, "CKM_KUZNECHIK_KEXP_15_WRAP");
    InsertFirstWins(m, 0xD432102Cull, "CKM_MAGMA_KEXP_15_WRAP");
    InsertFirstWins(m, 0xD432102Dull, "CKM_KUZNECHIK_MGM");
    InsertFirstWins(m, 0xD432102Eull, "CKM_MAGMA_MGM");
    InsertFirstWins(m, 0xD4321030ull, "CKM_KUZNECHIK_KEY_GEN");
    InsertFirstWins(m, 0xD4321031ull, "CKM_KUZNECHIK_ECB");
    InsertFirstWins(m, 0xD4321032ull, "CKM_KUZNECHIK_CTR_ACPKM");
    InsertFirstWins(m, 0xD4321033ull, "CKM_KUZNECHIK_MAC");
    InsertFirstWins(m, 0xD4321034ull, "CKM_MAGMA_KEY_GEN");
    InsertFirstWins(m, 0xD4321035ull, "CKM_MAGMA_ECB");
    InsertFirstWins(m, 0xD4321036ull, "CKM_MAGMA_CTR_ACPKM");
    InsertFirstWins(m, 0xD4321037ull, "CKM_MAGMA_MAC");
    // Key-type names listed after the mechanisms of the same values.
    InsertFirstWins(m, 0xD4321005ull, "CKK_MAGMA");
    // Like the row above it, emplace finds 0xD4321006 already holding "CKM_GOSTR3410_512", so this
    // name is never stored.
    InsertFirstWins(m, 0xD4321006ull, "CKK_KUZNECHIK_TWIN_KEY");
    // 0xD4321007 already holds "CKM_GOSTR3410_12_DERIVE", so this call leaves the map as it is.
    InsertFirstWins(m, 0xD4321007ull, "CKK_MAGMA_TWIN_KEY");
    // The local map is returned by value and becomes the const table below.
    return m;
}
}  // namespace

// Defined before MechanismNames; neither initializer reads the other table, so their relative
// order does not matter here.
const std::map<uint64_t, std::string> VendorMechanismNames = BuildVendorMechanismNames();

// Standard mechanism names, padded with spaces to 29 characters (three are
// stored unpadded), as the token layer prints and matches them.
const std::map<uint64_t, std::string> MechanismNames = {
    {0x0ull, "CKM_RSA_PKCS_KEY_PAIR_GEN    "},
    {0x1ull, "CKM_RSA_PKCS                 "},
    {0x2ull, "CKM_RSA_9796                 "},
    {0x3ull, "CKM_RSA_X_509                "},
    {0x4ull, "CKM_MD2_RSA_PKCS             "},
    {0x5ull, "CKM_MD5_RSA_PKCS             "},
    {0x6ull, "CKM_SHA1_RSA_PKCS            "},
    {0x7ull, "CKM_RIPEMD128_RSA_PKCS       "},
    {0x8ull, "CKM_RIPEMD160_RSA_PKCS       "},
    {0x9ull, "CKM_RSA_PKCS_OAEP            "},
    {0xAull, "CKM_RSA_X9_31_KEY_PAIR_GEN   "},
    {0xBull, "CKM_RSA_X9_31                "},
    {0xCull, "CKM_SHA1_RSA_X9_31           "},
    {0xDull, "CKM_RSA_PKCS_PSS             "},
    {0xEull, "CKM_SHA1_RSA_PKCS_PSS        "},
    {0x10ull, "CKM_DSA_KEY_PAIR_GEN         "},
    {0x11ull, "CKM_DSA                      "},
    {0x12ull, "CKM_DSA_SHA1                 "},
    {0x20ull, "CKM_DH_PKCS_KEY_PAIR_GEN     "},
    {0x21ull, "CKM_DH_PKCS_DERIVE           "},
    {0x30ull, "CKM_X9_42_DH_KEY_PAIR_GEN    "},
    {0x31ull, "CKM_X9_42_DH_DERIVE          "},
    {0x32ull, "CKM_X9_42_DH_HYBRID_DERIVE   "},
    {0x33ull, "CKM_X9_42_MQV_DERIVE         "},
    {0x40ull, "CKM_SHA256_RSA_PKCS          "},
    {0x41ull, "CKM_SHA384_RSA_PKCS          "},
    {0x42ull, "CKM_SHA512_RSA_PKCS          "},
    {0x43ull, "CKM_SHA256_RSA_PKCS_PSS      "},
    {0x44ull, "CKM_SHA384_RSA_PKCS_PSS      "},
    {0x45ull, "CKM_SHA512_RSA_PKCS_PSS      "},
    {0x46ull, "CKM_SHA224_RSA_PKCS"},
    {0x47ull, "CKM_SHA224_RSA_PKCS_PSS"},
    {0x100ull, "CKM_RC2_KEY_GEN              "},
    {0x101ull, "CKM_RC2_ECB                  "},
    {0x102ull, "CKM_RC2_CBC                  "},
    {0x103ull, "CKM_RC2_MAC                  "},
    {0x104ull, "CKM_RC2_MAC_GENERAL          "},
    {0x105ull, "CKM_RC2_CBC_PAD              "},
    {0x110ull, "CKM_RC4_KEY_GEN              "},
    {0x111ull, "CKM_RC4                      "},
    {0x120ull, "CKM_DES_KEY_GEN              "},
    {0x121ull, "CKM_DES_ECB                  "},
    {0x122ull, "CKM_DES_CBC                  "},
    {0x123ull, "CKM_DES_MAC                  "},
    {0x124ull, "CKM_DES_MAC_GENERAL          "},
    {0x125ull, "CKM_DES_CBC_PAD              "},
    {0x130ull, "CKM_DES2_KEY_GEN             "},
    {0x131ull, "CKM_DES3_KEY_GEN             "},
    {0x132ull, "CKM_DES3_ECB                 "},
    {0x133ull, "CKM_DES3_CBC                 "},
    {0x134ull, "CKM_DES3_MAC                 "},
    {0x135ull, "CKM_DES3_MAC_GENERAL         "},
    {0x136ull, "CKM_DES3_CBC_PAD             "},
    {0x140ull, "CKM_CDMF_KEY_GEN             "},
    {0x141ull, "CKM_CDMF_ECB                 "},
    {0x142ull, "CKM_CDMF_CBC                 "},
    {0x143ull, "CKM_CDMF_MAC                 "},
    {0x144ull, "CKM_CDMF_MAC_GENERAL         "},
    {0x145ull, "CKM_CDMF_CBC_PAD             "},
    {0x200ull, "CKM_MD2                      "},
    {0x201ull, "CKM_MD2_HMAC                 "},
    {0x202ull, "CKM_MD2_HMAC_GENERAL         "},
    {0x210ull, "CKM_MD5                      "},
    {0x211ull, "CKM_MD5_HMAC                 "},
    {0x212ull, "CKM_MD5_HMAC_GENERAL         "},
    {0x220ull, "CKM_SHA_1                    "},
    {0x221ull, "CKM_SHA_1_HMAC               "},
    {0x222ull, "CKM_SHA_1_HMAC_GENERAL       "},
    {0x230ull, "CKM_RIPEMD128                "},
    {0x231ull, "CKM_RIPEMD128_HMAC           "},
    {0x232ull, "CKM_RIPEMD128_HMAC_GENERAL   "},
    {0x240ull, "CKM_RIPEMD160                "},
    {0x241ull, "CKM_RIPEMD160_HMAC           "},
    {0x242ull, "CKM_RIPEMD160_HMAC_GENERAL   "},
    {0x250ull, "CKM_SHA256                   "},
    {0x251ull, "CKM_SHA256_HMAC              "},
    {0x252ull, "CKM_SHA256_HMAC_GENERAL      "},
    {0x255ull, "CKM_SHA224"},
    {0x260ull, "CKM_SHA384                   "},
    {0x261ull, "CKM_SHA384_HMAC              "},
    {0x262ull, "CKM_SHA384_HMAC_GENERAL      "},
    {0x270ull, "CKM_SHA512                   "},
    {0x271ull, "CKM_SHA512_HMAC              "},
    {0x272ull, "CKM_SHA512_HMAC_GENERAL      "},
    {0x300ull, "CKM_CAST_KEY_GEN             "},
    {0x301ull, "CKM_CAST_ECB                 "},
    {0x302ull, "CKM_CAST_CBC                 "},
    {0x303ull, "CKM_CAST_MAC                 "},
    {0x304ull, "CKM_CAST_MAC_GENERAL         "},
    {0x305ull, "CKM_CAST_CBC_PAD             "},
    {0x310ull, "CKM_CAST3_KEY_GEN            "},
    {0x311ull, "CKM_CAST3_ECB                "},
    {0x312ull, "CKM_CAST3_CBC                "},
    {0x313ull, "CKM_CAST3_MAC                "},
    {0x314ull, "CKM_CAST3_MAC_GENERAL        "},
    {0x315ull, "CKM_CAST3_CBC_PAD            "},
    {0x320ull, "CKM_CAST5_KEY_GEN            "},
    {0x321ull, "CKM_CAST5_ECB                "},
    {0x322ull, "CKM_CAST5_CBC                "},
    {0x323ull, "CKM_CAST5_MAC                "},
    {0x324ull, "CKM_CAST5_MAC_GENERAL        "},
    {0x325ull, "CKM_CAST5_CBC_PAD            "},
    {0x330ull, "CKM_RC5_KEY_GEN              "},
    {0x331ull, "CKM_RC5_ECB                  "},
    {0x332ull, "CKM_RC5_CBC                  "},
    {0x333ull, "CKM_RC5_MAC                  "},
    {0x334ull, "CKM_RC5_MAC_GENERAL          "},
    {0x335ull, "CKM_RC5_CBC_PAD              "},
    {0x340ull, "CKM_IDEA_KEY_GEN             "},
    {0x341ull, "CKM_IDEA_ECB                 "},
    {0x342ull, "CKM_IDEA_CBC                 "},
    {0x343ull, "CKM_IDEA_MAC                 "},
    {0x344ull, "CKM_IDEA_MAC_GENERAL         "},
    {0x345ull, "CKM_IDEA_CBC_PAD             "},
    {0x350ull, "CKM_GENERIC_SECRET_KEY_GEN   "},
    {0x360ull, "CKM_CONCATENATE_BASE_AND_KEY "},
    {0x362ull, "CKM_CONCATENATE_BASE_AND_DATA"},
    {0x363ull, "CKM_CONCATENATE_DATA_AND_BASE"},
    {0x364ull, "CKM_XOR_BASE_AND_DATA        "},
    {0x365ull, "CKM_EXTRACT_KEY_FROM_KEY     "},
    {0x370ull, "CKM_SSL3_PRE_MASTER_KEY_GEN  "},
    {0x371ull, "CKM_SSL3_MASTER_KEY_DERIVE   "},
    {0x372ull, "CKM_SSL3_KEY_AND_MAC_DERIVE  "},
    {0x373ull, "CKM_SSL3_MASTER_KEY_DERIVE_DH"},
    {0x374ull, "CKM_TLS_PRE_MASTER_KEY_GEN   "},
    {0x375ull, "CKM_TLS_MASTER_KEY_DERIVE    "},
    {0x376ull, "CKM_TLS_KEY_AND_MAC_DERIVE   "},
    {0x377ull, "CKM_TLS_MASTER_KEY_DERIVE_DH "},
    {0x380ull, "CKM_SSL3_MD5_MAC             "},
    {0x381ull, "CKM_SSL3_SHA1_MAC            "},
    {0x390ull, "CKM_MD5_KEY_DERIVATION       "},
    {0x391ull, "CKM_MD2_KEY_DERIVATION       "},
    {0x392ull, "CKM_SHA1_KEY_DERIVATION      "},
    {0x3A0ull, "CKM_PBE_MD2_DES_CBC          "},
    {0x3A1ull, "CKM_PBE_MD5_DES_CBC          "},
    {0x3A2ull, "CKM_PBE_MD5_CAST_CBC         "},
    {0x3A3ull, "CKM_PBE_MD5_CAST3_CBC        "},
    {0x3A4ull, "CKM_PBE_MD5_CAST5_CBC        "},
    {0x3A5ull, "CKM_PBE_SHA1_CAST5_CBC       "},
    {0x3A6ull, "CKM_PBE_SHA1_RC4_128         "},
    {0x3A7ull, "CKM_PBE_SHA1_RC4_40          "},
    {0x3A8ull, "CKM_PBE_SHA1_DES3_EDE_CBC    "},
    {0x3A9ull, "CKM_PBE_SHA1_DES2_EDE_CBC    "},
    {0x3AAull, "CKM_PBE_SHA1_RC2_128_CBC     "},
    {0x3ABull, "CKM_PBE_SHA1_RC2_40_CBC      "},
    {0x3B0ull, "CKM_PKCS5_PBKD2              "},
    {0x3C0ull, "CKM_PBA_SHA1_WITH_SHA1_HMAC  "},
    {0x400ull, "CKM_KEY_WRAP_LYNKS           "},
    {0x401ull, "CKM_KEY_WRAP_SET_OAEP        "},
    {0x1000ull, "CKM_SKIPJACK_KEY_GEN         "},
    {0x1001ull, "CKM_SKIPJACK_ECB64           "},
    {0x1002ull, "CKM_SKIPJACK_CBC64           "},
    {0x1003ull, "CKM_SKIPJACK_OFB64           "},
    {0x1004ull, "CKM_SKIPJACK_CFB64           "},
    {0x1005ull, "CKM_SKIPJACK_CFB32           "},
    {0x1006ull, "CKM_SKIPJACK_CFB16           "},
    {0x1007ull, "CKM_SKIPJACK_CFB8            "},
    {0x1008ull, "CKM_SKIPJACK_WRAP            "},
    {0x1009ull, "CKM_SKIPJACK_PRIVATE_WRAP    "},
    {0x100Aull, "CKM_SKIPJACK_RELAYX          "},
    {0x1010ull, "CKM_KEA_KEY_PAIR_GEN         "},
    {0x1011ull, "CKM_KEA_KEY_DERIVE           "},
    {0x1020ull, "CKM_FORTEZZA_TIMESTAMP       "},
    {0x1030ull, "CKM_BATON_KEY_GEN            "},
    {0x1031ull, "CKM_BATON_ECB128             "},
    {0x1032ull, "CKM_BATON_ECB96              "},
    {0x1033ull, "CKM_BATON_CBC128             "},
    {0x1034ull, "CKM_BATON_COUNTER            "},
    {0x1035ull, "CKM_BATON_SHUFFLE            "},
    {0x1036ull, "CKM_BATON_WRAP               "},
    {0x1040ull, "CKM_EC_KEY_PAIR_GEN          "},
    {0x1041ull, "CKM_ECDSA                    "},
    {0x1042ull, "CKM_ECDSA_SHA1               "},
    {0x1050ull, "CKM_ECDH1_DERIVE             "},
    {0x1051ull, "CKM_ECDH1_COFACTOR_DERIVE    "},
    {0x1052ull, "CKM_ECMQV_DERIVE             "},
    {0x1060ull, "CKM_JUNIPER_KEY_GEN          "},
    {0x1061ull, "CKM_JUNIPER_ECB128           "},
    {0x1062ull, "CKM_JUNIPER_CBC128           "},
    {0x1063ull, "CKM_JUNIPER_COUNTER          "},
    {0x1064ull, "CKM_JUNIPER_SHUFFLE          "},
    {0x1065ull, "CKM_JUNIPER_WRAP             "},
    {0x1070ull, "CKM_FASTHASH                 "},
    {0x1080ull, "CKM_AES_KEY_GEN              "},
    {0x1081ull, "CKM_AES_ECB                  "},
    {0x1082ull, "CKM_AES_CBC                  "},
    {0x1083ull, "CKM_AES_MAC                  "},
    {0x1084ull, "CKM_AES_MAC_GENERAL          "},
    {0x1085ull, "CKM_AES_CBC_PAD              "},
    {0x1086ull, "CKM_AES_CTR                  "},
    {0x1090ull, "CKM_BLOWFISH_KEY_GEN         "},
    {0x1091ull, "CKM_BLOWFISH_CBC             "},
    {0x1092ull, "CKM_TWOFISH_KEY_GEN          "},
    {0x1093ull, "CKM_TWOFISH_CBC              "},
    {0x1100ull, "CKM_DES_ECB_ENCRYPT_DATA     "},
    {0x1101ull, "CKM_DES_CBC_ENCRYPT_DATA     "},
    {0x1102ull, "CKM_DES3_ECB_ENCRYPT_DATA    "},
    {0x1103ull, "CKM_DES3_CBC_ENCRYPT_DATA    "},
    {0x1104ull, "CKM_AES_ECB_ENCRYPT_DATA     "},
    {0x1105ull, "CKM_AES_CBC_ENCRYPT_DATA     "},
    {0x1200ull, "CKM_GOSTR3410_256_KEY_PAIR_GEN"},
    {0x1201ull, "CKM_GOSTR3410_256            "},
    {0x1202ull, "CKM_GOSTR3410_WITH_GOSTR3411 "},
    {0x1203ull, "CKM_GOSTR3410_KEY_WRAP       "},
    {0x1204ull, "CKM_GOSTR3410_DERIVE         "},
    {0x1210ull, "CKM_GOSTR3411                "},
    {0x1211ull, "CKM_GOSTR3411_HMAC           "},
    {0x1220ull, "CKM_GOST28147_KEY_GEN        "},
    {0x1221ull, "CKM_GOST28147_ECB            "},
    {0x1222ull, "CKM_GOST28147                "},
    {0x1223ull, "CKM_GOST28147_MAC            "},
    {0x1224ull, "CKM_GOST28147_KEY_WRAP       "},
    {0x2000ull, "CKM_DSA_PARAMETER_GEN        "},
    {0x2001ull, "CKM_DH_PKCS_PARAMETER_GEN    "},
    {0x2002ull, "CKM_X9_42_DH_PARAMETER_GEN   "},
    {0x80000000ull, "CKM_VENDOR_DEFINED           "},
};

// Each key is a single bit, so a mechanism's flag word can be tested against every key in turn and
// the matching labels collected. The labels of 0x100000 and 0x200000 end in a space, and 0x2000000
// is stored as the constant's own name.
const std::map<uint64_t, std::string> MechanismFlagLabels = {
    {0x1ull, "Hardware"},
    {0x100ull, "Encrypt"},
    {0x200ull, "Decrypt"},
    {0x800ull, "Sign"},
    {0x1000ull, "Sign recover"},
    {0x2000ull, "Verify"},
    {0x4000ull, "Verify recover"},
    {0x8000ull, "Generate"},
    {0x10000ull, "Generate key pair"},
    {0x20000ull, "Wrap"},
    {0x40000ull, "Unwrap"},
    {0x80000ull, "Derive"},
    {0x100000ull, "F(P) "},
    {0x200000ull, "F(2^M) "},
    {0x400000ull, "EcParams"},
    {0x800000ull, "NamedCurve"},
    {0x1000000ull, "Uncompress"},
    {0x2000000ull, "CKF_EC_COMPRESS"}
};

// Example: 0x1210 is found in MechanismNames first and returns the padded "CKM_GOSTR3411" text;
// 0xD4321012 misses there and comes from VendorMechanismNames; 0x1234 misses both tables and gives
// "Unknown type".
std::string MechanismTypeName(uint64_t type) {
    auto it = MechanismNames.find(type);
    if (it != MechanismNames.end()) return it->second;
    // Reusing it works because both tables have the same map type; the vendor table is reached
    // only when the standard one misses.
    it = VendorMechanismNames.find(type);
    return it != VendorMechanismNames.end() ? it->second : "Unknown type";
}

// Compares whole strings, padding included: "CKM_GOSTR3411" without padding matches only the
// vendor row and the padded text only the standard row, both giving 0x1210, while "CKM_RSA_PKCS"
// without its padding matches nothing and gives -1.
int64_t MechanismTypeOfName(const std::string& name) {
    // The braced list of two table pointers fixes the search order, standard first. Each table is
    // scanned linearly in ascending key order, so the first match is the smallest key holding that
    // name in the first table that has it.
    for (const auto* table : {&MechanismNames, &VendorMechanismNames})
        for (const auto& [type, stored] : *table)
            if (stored == name) return static_cast<int64_t>(type);
    // Every key fits in int64_t, since the largest, 0xD4321037, is far below 2^63, so -1 never
    // collides with a real type.
    return -1;
}
