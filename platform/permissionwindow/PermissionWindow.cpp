#include "platform/permissionwindow/PermissionWindow.h"

#include "platform/dialogs/Dialogs.h"

namespace kv::permissionwindow {

void PermissionWindow::SetParams(std::string site, int type, int language, void* context, Callback callback) {
    site_ = std::move(site);
    type_ = type;
    language_ = language;
    context_ = context;
    callback_ = callback;
}

void PermissionWindow::ShowUI() {
    answer_ = 0;
    PermissionTexts texts = texts_ ? texts_(language_, type_) : PermissionTexts{};

    kv::dialogs::ListRequest request;
    request.title = texts.title;
    request.texts = {texts.question, site_.empty() ? texts.pageLabel : site_};
    request.column = texts.title;
    request.rows = {texts.allowOnce, texts.alwaysAllow, texts.blockOnce, texts.alwaysBlock};
    request.okLabel = texts.ok;
    request.cancelLabel = texts.cancel;
    request.timeLimitSeconds = timeLimitSeconds_;

    kv::dialogs::ListAnswer choice = kv::dialogs::ShowListDialog(request);
    if (choice.outcome == kv::dialogs::Outcome::Confirmed) {
        Authen(choice.row);
    } else {
        Cancel();
    }
    if (callback_) callback_(context_, answer_);
}

} // namespace kv::permissionwindow
