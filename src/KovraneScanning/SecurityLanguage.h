// The permission window's texts in the nine languages it speaks: per language 13 UTF-8 texts,
// the page label, then title and question for the scanner, the local file and the camera, the
// four answers, and the OK and Cancel labels. The texts are the product's own and stay as they
// are, odd ones included.
#pragma once

enum EnumSecurityLang : int {
    SECURITY_LANG_ENGLISH = 0,
    SECURITY_LANG_FRENCH = 1,
    SECURITY_LANG_ARABIC = 2,
    SECURITY_LANG_SPANISH = 3,
    SECURITY_LANG_PORTUGUESE = 4,
    SECURITY_LANG_GERMAN = 5,
    SECURITY_LANG_ITALIAN = 6,
    SECURITY_LANG_RUSSIAN = 7,
    SECURITY_LANG_CHINESE = 8,
};

namespace SecurityLanguage {

constexpr int kSecurityTextCount = 13;
constexpr int kSecurityLanguageCount = 9;

// Entries of a set.
enum EnumSecurityText : int {
    TEXT_PAGE_LABEL = 0,
    TEXT_SCANNER_TITLE = 1,
    TEXT_SCANNER_QUESTION = 2,
    TEXT_FILE_TITLE = 3,
    TEXT_FILE_QUESTION = 4,
    TEXT_CAMERA_TITLE = 5,
    TEXT_CAMERA_QUESTION = 6,
    TEXT_ALLOW_ONCE = 7,
    TEXT_ALWAYS_ALLOW = 8,
    TEXT_BLOCK_ONCE = 9,
    TEXT_ALWAYS_BLOCK = 10,
    TEXT_OK = 11,
    TEXT_CANCEL = 12,
};

extern const char* const english_str[kSecurityTextCount];
extern const char* const french_str[kSecurityTextCount];
extern const char* const arabic_str[kSecurityTextCount];
extern const char* const spanish_str[kSecurityTextCount];
extern const char* const portuguese_str[kSecurityTextCount];
extern const char* const german_str[kSecurityTextCount];
extern const char* const italian_str[kSecurityTextCount];
extern const char* const russian_str[kSecurityTextCount];
extern const char* const chinese_str[kSecurityTextCount];

// The nine sets in EnumSecurityLang order.
extern const char* const* const languages[kSecurityLanguageCount];

// The set of a language; any value outside 0 to 8 is English.
const char* const* TextsOf(int language);

} // namespace SecurityLanguage

// The page label, and the title and question for the device: entries 1 and 2 for the scanner
// (type 1), 5 and 6 for the camera (type 3), 3 and 4 for any other type. Each output may be null.
void GetUIText(int language, int type, const char** label, const char** title, const char** question);
