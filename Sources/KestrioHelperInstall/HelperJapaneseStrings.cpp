/*
 * Builds the Japanese macOS text of each setup dialog from a HelperSetupOutcome, parallel to the
 * English table. content tests the outcome's cases in the same order as the English version and
 * returns the first match. Payload strings such as paths, reasons and versions are joined into the
 * messages. HelperInstallStrings::content picks this table when the language is Japanese outside
 * Linux, then adds the removal button.
 */
#include "HelperJapaneseStrings.h"

namespace kestrio {

using Outcome = HelperSetupOutcome;

// HelperInstallStrings uses this label for the button with an ellipsis, and the Running message
// quotes it inside 「」 brackets without one.
const char* const HelperJapaneseStrings::removalButton = "ヘルパーを削除";

// No entry sets a removal button; HelperInstallStrings::content adds it for outcomes that offer
// removal.
HelperDialogContent HelperJapaneseStrings::content(const HelperSetupOutcome& outcome) {
    if (outcome.is<Outcome::NeedsPermission>()) {
        return {"Kestrio Helper に許可が必要です",
                "Kestrio の「自動貼り付け」を担当します。選んだ項目を、入力中のアプリへそのまま"
                "貼り付けます。\n\nアクセシビリティで許可すると使えるようになります。",
                "許可する\u2026", "あとで", std::nullopt};
    }
    if (outcome.is<Outcome::PermissionPending>()) {
        return {"システム設定でオンにしてください",
                "「アクセシビリティ」で Kestrio Helper をオンにしてください。", "許可を確認",
                "閉じる", std::nullopt};
    }
    // The path is shown as it was passed in, after a label and a line break, and before the
    // instruction to move the app.
    if (const auto* o = outcome.as<Outcome::WrongLocation>()) {
        return {"Kestrio Helper を「アプリケーション」へ移動してください",
                "いまの場所:\n" + o->path +
                    "\n\n「アプリケーション」フォルダに移動してから、もう一度開いてください。",
                "「アプリケーション」を開く", "終了", std::nullopt};
    }
    // When no registration was attempted, the reason is empty, so the text ends after the colon
    // and line break.
    if (const auto* o = outcome.as<Outcome::Failed>()) {
        return {"Kestrio Helper を設定できませんでした",
                "macOS が登録を拒否しました:\n" + o->reason, "終了", std::nullopt, std::nullopt};
    }
    // The reason goes first, followed by the steps to take by hand. The primary button matches the
    // openLoginItems effect.
    if (const auto* o = outcome.as<Outcome::RemovalFailed>()) {
        return {"Kestrio Helper を削除できませんでした",
                o->reason + "\n\nシステム設定の「ログイン項目」で、バックグラウンドの項目にある"
                            "Kestrio Helper をオフにしてから、アプリをゴミ箱に入れてください。",
                "ログイン項目を開く", "終了", std::nullopt};
    }
    // The installed and latest versions are inserted exactly as they appear in the payload.
    if (const auto* o = outcome.as<Outcome::UpdateAvailable>()) {
        return {"新しい Kestrio Helper があります",
                "いま: " + o->installed + "\n最新: " + o->latest, "ダウンロードページを開く",
                "あとで", std::nullopt};
    }
    if (outcome.is<Outcome::NeedsSetupConsent>()) {
        return {"Kestrio Helper を設定します",
                "これから 2 つのことを行います。\n\nひとつは macOS への登録です。Kestrio "
                "から呼び出せるようになり、システム設定の「ログイン項目」にバックグラウンドの項目"
                "として並びます。常駐はせず、貼り付けのときだけ動きます。\n\nもうひとつはアクセシビ"
                "リティの許可です。入力中のアプリへ Command+V を送るために必要で、macOS "
                "が確認の画面を出します。",
                "設定する", "終了", std::nullopt};
    }
    if (outcome.is<Outcome::Installed>()) {
        return {"Kestrio Helper の準備ができました",
                "「自動貼り付け」が使えます。選んだ項目が、入力中のアプリへそのまま貼り付けられ"
                "ます。\n\nもう開く必要はありません。",
                "閉じる", std::nullopt, std::nullopt};
    }
    // The std::string around the first piece lets the text be joined with the const char* label;
    // without it, + would try to add two pointers.
    if (outcome.is<Outcome::Running>()) {
        return {"Kestrio Helper は動作しています",
                std::string("アクセシビリティ: 許可済み\n「自動貼り付け」が使えます。\n\n削除す"
                            "るときは「") +
                    removalButton +
                    "」ボタンを押してください。ゴミ箱に入れるだけでは登録が残り、Kestrio "
                    "からの呼び出しが失敗し続けます。",
                "閉じる", std::nullopt, std::nullopt};
    }
    if (outcome.is<Outcome::NeedsApproval>()) {
        return {"Kestrio Helper がオフになっています",
                "システム設定の「ログイン項目」で、バックグラウンドの項目にあるKestrio Helper "
                "をオンにしてください。",
                "ログイン項目を開く", "あとで", std::nullopt};
    }
    // Any outcome not matched above lands here, so this text serves Removed and any new case that
    // has no test of its own.
    return {"Kestrio Helper を削除しました",
            "登録を解除し、ゴミ箱に移しました。\n\nアクセシビリティの許可と、システム設定の「ロ"
            "グイン項目」の無効になった行が残ります。どちらも macOS が持つ記録で、このアプリから"
            "は消せません。",
            "アクセシビリティ設定を開く", "閉じる", std::nullopt};
}

// This confirmation is the same for every outcome it is reached from.
HelperDialogContent HelperJapaneseStrings::removalConfirmation() {
    return {"Kestrio Helper を削除しますか？",
            "「自動貼り付け」が使えなくなります。選んだ項目はクリップボードへコピーされ、Command+"
            "V で貼り付けることになります。",
            "削除", "キャンセル", std::nullopt};
}

} // namespace kestrio
