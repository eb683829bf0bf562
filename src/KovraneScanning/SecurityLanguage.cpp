#include "KovraneScanning/SecurityLanguage.h"

namespace SecurityLanguage {

const char* const english_str[kSecurityTextCount] = {
    "This Page",
    "Scanner Security",
    "wants to use your scanner:",
    "File Security",
    "wants to access your local file:",
    "Camera Security",
    "wants to use your camera:",
    "Allow Once",
    "Always Allow",
    "Block Once",
    "Always Block",
    "OK",
    "Cancel",
};

const char* const french_str[kSecurityTextCount] = {
    "Cette page",
    "Sécurité du scanneur",
    "Veut utiliser votre scanner:",
    "Sécurité des fichiers",
    "Veut accéder à votre fichier local:",
    "Sécurité de caméra",
    "Veut utiliser votre appareil photo:",
    "Autoriser une seule fois",
    "Toujours autoriser",
    "Bloquer une fois",
    "Bloquer toujours",
    "D'accord",
    "Annuler",
};

const char* const arabic_str[kSecurityTextCount] = {
    "هذه الصفحة",
    "الأمن الماسح الضوئي",
    "يريد استخدام الماسح الضوئي:",
    "الأمن ملف",
    "يريد الوصول إلى ملف المحلي:",
    "كاميرا الأمن",
    "يريد استخدام الكاميرا:",
    "السماح مرة واحدة",
    "اسمح دائما",
    "كتلة مرة واحدة",
    "دائما بلوك",
    "حسنا",
    "إلغاء",
};

const char* const spanish_str[kSecurityTextCount] = {
    "Esta página",
    "Seguridad del escáner",
    "Quiere usar su escáner:",
    "Seguridad de archivos",
    "Desea acceder a su archivo local:",
    "Seguridad de la cámara",
    "Quiere usar su cámara:",
    "Permitir una vez",
    "Permitir siempre",
    "Bloquear una vez",
    "Bloquear siempre",
    "DE ACUERDO",
    "Cancelar",
};

const char* const portuguese_str[kSecurityTextCount] = {
    "Esta página",
    "Segurança do scanner",
    "Quer usar seu scanner:",
    "Segurança de Arquivo",
    "Deseja acessar seu arquivo local:",
    "Segurança da Câmera",
    "Quer usar sua câmera:",
    "Permitir uma vez",
    "Sempre permitir",
    "Bloquear uma vez",
    "Sempre Bloco",
    "Está bem",
    "Cancelar",
};

const char* const german_str[kSecurityTextCount] = {
    "Diese Seite",
    "Scannersicherheit",
    "Möchte Ihren Scanner verwenden:",
    "Dateisicherheit",
    "Möchte auf Ihre lokale Datei zugreifen:",
    "Kamerasicherheit",
    "Will deine Kamera benutzen:",
    "Einmal erlauben",
    "Immer erlaubt",
    "Block einma",
    "Immer blockieren",
    "OK",
    "Stornieren",
};

const char* const italian_str[kSecurityTextCount] = {
    "Questa pagina",
    "Security Scanner",
    "Vuole utilizzare lo scanner:",
    "File Security",
    "Vuole accedere al file locale:",
    "Videocamera di sicurezza",
    "Vuole utilizzare la fotocamera:",
    "Consentire una volta",
    "Consenti sempre",
    "Block volta",
    "Sempre Block",
    "OK",
    "Annulla",
};

const char* const russian_str[kSecurityTextCount] = {
    "Эта страница",
    "Безопасность Сканер",
    "Хочет использовать сканер:",
    "File Security",
    "Хочет получить доступ к локальному файлу:",
    "Камеры безопасности",
    "Хочет использовать камеру:",
    "Разрешить однократно",
    "Всегда позволяют",
    "После того, как блок",
    "Всегда блокировать",
    "OK",
    "Отменить",
};

const char* const chinese_str[kSecurityTextCount] = {
    "本页",
    "扫描仪安全",
    "想要使用您的扫描仪：",
    "文件安全",
    "要访问您的本地文件：",
    "相机安全",
    "想要使用你的相机：",
    "允许一次",
    "总是允许",
    "阻止一次",
    "始终阻止",
    "确定",
    "取消",
};

const char* const* const languages[kSecurityLanguageCount] = {
    english_str, french_str, arabic_str, spanish_str, portuguese_str,
    german_str, italian_str, russian_str, chinese_str,
};

const char* const* TextsOf(int language) {
    if (language < 0 || language >= kSecurityLanguageCount) return english_str;
    return languages[language];
}

} // namespace SecurityLanguage

void GetUIText(int language, int type, const char** label, const char** title, const char** question) {
    using namespace SecurityLanguage;
    const char* const* set = TextsOf(language);
    int first = TEXT_FILE_TITLE;
    if (type == 1) first = TEXT_SCANNER_TITLE;
    if (type == 3) first = TEXT_CAMERA_TITLE;
    if (label) *label = set[TEXT_PAGE_LABEL];
    if (title) *title = set[first];
    if (question) *question = set[first + 1];
}
