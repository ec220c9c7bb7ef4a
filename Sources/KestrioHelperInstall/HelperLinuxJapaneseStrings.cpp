/*
 * Builds the Japanese dialog texts for a Linux session, with the same outcome order, branches and
 * button roles as the English Linux table. Its reason and consent sentences carry their own "。",
 * so callers join them without adding punctuation. UpdateAvailable and Installed are handed to the
 * general Japanese table in a single check. Paths and reasons pass through HelperVisibleText.
 */
#include "HelperLinuxJapaneseStrings.h"

#include "HelperJapaneseStrings.h"
#include "HelperVisibleText.h"

namespace kestrio {

namespace {

using Outcome = HelperSetupOutcome;
using Access = HelperSessionAccess;

// The paste shortcut in Japanese form, shared by every dialog that mentions the clipboard
// fallback.
const std::string chord = "Control+V（端末では Control+Shift+V）";

// Concatenates chord at dynamic initialization, which relies on chord being defined above it in
// this file.
const std::string clipboard =
    "選んだ項目はクリップボードへコピーされるので、" + chord + "で貼り付けてください。";

// Why the helper cannot type, where there is nothing the user could grant.
std::string whyNot(Access access) {
    // Unlike the English version, each branch returns a whole sentence ending in "。". desktopGrant
    // and unknown break out of the switch and get the generic display sentence.
    switch (access) {
    case Access::grantNotKept:
        return "このデスクトップのリモートデスクトップ機能は許可を記憶できないため、貼り付けの"
               "たびに確認が必要になってしまいます。";
    case Access::none:
        return "このセッションには、ほかのアプリへキー入力を送る手段がありません。接続できるディス"
               "プレイが"
               "ないか、コンポジターに仮想キーボードも応答するリモートデスクトップ機能もありません"
               "（weston がその例です）。";
    case Access::virtualKeyboard:
        return "コンポジターが時間内に応答しませんでした。";
    case Access::x11:
        return "X ディスプレイが応答しないか、XTEST 拡張がありません。";
    case Access::desktopGrant:
    case Access::unknown:
        break;
    }
    return "ディスプレイが時間内に応答しませんでした。";
}

// grantNotKept and none are the only permanent cases; the others may pass on a later check.
bool noWayIn(Access access) {
    return access == Access::grantNotKept || access == Access::none;
}

// GNOME's dialog has the switch, off at first; KDE Plasma's has only the box.
const char* const dialogSteps =
    "GNOME では、リモート操作を許可するスイッチをオンにし（はじめはオフです）、この選択を記憶する"
    "チェックは入れたままにして、許可してください。KDE Plasma では、次回以降も復元を許可する"
    "チェックを入れたままにして、承認してください。";

// desktopGrant opens the desktop dialog. grantNotKept and none cannot paste here. virtualKeyboard,
// x11 and unknown cannot type right now.
HelperDialogContent needsPermission(Access access) {
    if (access == Access::desktopGrant) {
        return {"Kestrio Helper に許可が必要です",
                "Kestrio の「自動貼り付け」を担当します。選んだ項目を、入力中のアプリへそのまま"
                "貼り付けます。\n\n「許可する…」を押すと、デスクトップの「リモートデスクトップ」"
                "の画面が開きます。" +
                    std::string(dialogSteps),
                "許可する…", "あとで", std::nullopt};
    }
    if (noWayIn(access)) {
        return {"ここでは自動貼り付けができません",
                "Kestrio の「自動貼り付け」を担当しますが、" + whyNot(access) + "\n\n" + clipboard +
                    "GNOME、KDE Plasma、sway などの wlroots 系コンポジター、X11 では自動貼り付けが"
                    "使えます。",
                "もう一度確認", "あとで", std::nullopt};
    }
    // Where the display did not answer, what the session asks for is not known either.
    std::string how;
    // Each prefix ends with a conjunction so that the shared sentence follows on directly. For
    // unknown it stays empty and the body starts with that sentence.
    if (access == Access::virtualKeyboard) {
        how = "このセッションで許可することはありません。コンポジターの仮想キーボードで入力します。"
              "ただ、";
    } else if (access == Access::x11) {
        how =
            "このセッションで許可することはありません。X11 では X ディスプレイを通して入力します。"
            "ただ、";
    }
    // For example, x11 gives the X11 prefix, then "cannot type now", then whyNot's sentence about
    // the X display or XTEST, then the advice to wait and check again.
    return {"Kestrio Helper はいまキー入力を送れません",
            how + "いまは入力できません。" + whyNot(access) +
                "\n\n少し待ってから、もう一度確認してください。",
            "もう一度確認", "あとで", std::nullopt};
}

// This text appears before any new check; for access values other than desktopGrant it reports
// what the previous check found.
HelperDialogContent permissionPending(Access access) {
    if (access == Access::desktopGrant) {
        return {"デスクトップの画面で許可してください",
                "「リモートデスクトップ」の画面で、次のように操作してください。" +
                    std::string(dialogSteps) +
                    "記憶されない許可は使えません。\n\nそのあと「許可を確認」を押してください。",
                "許可を確認", "閉じる", std::nullopt};
    }
    // Shown before anything is checked again (this dialog's own button checks): it says what
    // the last check found, not that it still holds.
    return {"Kestrio Helper はキー入力を送れませんでした",
            "前回確かめたときは、キー入力を送れませんでした。" + whyNot(access) +
                "「もう一度確認」で確かめ直します。\n\n" + clipboard,
            "もう一度確認", "閉じる", std::nullopt};
}

// The consent paragraph for each access value. grantNotKept and none join whyNot and clipboard
// with no separator, because both end in "。".
std::string consent(Access access) {
    switch (access) {
    case Access::desktopGrant:
        return "そのあと、入力中のアプリへ " + chord +
               "を送るための許可を求めます。デスクトップが「リモートデスクトップ」の確認画面を"
               "出します。";
    case Access::virtualKeyboard:
        return "許可は要りません。コンポジターの仮想キーボードで、入力中のアプリへ " + chord +
               "を送ります。";
    case Access::x11:
        return "許可は要りません。X11 では X ディスプレイを通して、入力中のアプリへ " + chord +
               "を送ります。";
    case Access::grantNotKept:
    case Access::none:
        return "ただし、ここでは自動貼り付けは使えません。" + whyNot(access) + clipboard;
    case Access::unknown:
        break;
    }
    return "キー入力を送れるかどうかは、登録のあとで確かめます（いまはディスプレイが応答しません"
           "でした）。";
}

// The status line at the top of the Running dialog. default covers grantNotKept, none and unknown.
std::string typing(Access access) {
    switch (access) {
    case Access::desktopGrant:
        return "リモート操作: 許可済み";
    case Access::virtualKeyboard:
        return "キー入力: コンポジターの仮想キーボード";
    case Access::x11:
        return "キー入力: X ディスプレイ";
    default:
        return "キー入力: 可能";
    }
}

} // namespace

// Tests cases in the same order as the English Linux table; only Removed reaches the end.
HelperDialogContent HelperLinuxJapaneseStrings::content(const HelperSetupOutcome& outcome,
                                                        HelperSessionAccess access) {
    if (outcome.is<Outcome::NeedsPermission>()) {
        return needsPermission(access);
    }
    if (outcome.is<Outcome::PermissionPending>()) {
        return permissionPending(access);
    }
    if (const auto* o = outcome.as<Outcome::WrongLocation>()) {
        return {"Kestrio Helper を Applications フォルダへ移動してください",
                "いまの場所:\n" + HelperVisibleText::quoted(o->path) +
                    "\n\nホームの Applications フォルダ（~/Applications）か /Applications "
                    "に移動してから、もう一度開いてください。",
                "Applications フォルダを開く", "終了", std::nullopt};
    }
    if (const auto* o = outcome.as<Outcome::Failed>()) {
        return {"Kestrio Helper を設定できませんでした",
                "セッションバスへの登録を書き込めませんでした:\n" +
                    HelperVisibleText::lines(o->reason),
                "終了", std::nullopt, std::nullopt};
    }
    if (const auto* o = outcome.as<Outcome::RemovalFailed>()) {
        return {"Kestrio Helper を削除できませんでした",
                HelperVisibleText::lines(o->reason) +
                    "\n\n何も変更していません。ヘルパーは登録されたままで、これまでどおり動きます"
                    "。上の原因を取り除いてから、もう一度開いて削除してください。",
                "終了", std::nullopt, std::nullopt};
    }
    // One check covers both cases, because the general Japanese table already words them.
    if (outcome.is<Outcome::UpdateAvailable>() || outcome.is<Outcome::Installed>()) {
        return HelperJapaneseStrings::content(outcome);
    }
    if (outcome.is<Outcome::NeedsSetupConsent>()) {
        return {"Kestrio Helper を設定します",
                "ヘルパーをセッションバスに登録し、Kestrio から呼び出せるようにします。常駐はせず"
                "、貼り付けのときだけバスが起動します。\n\n" +
                    consent(access),
                "設定する", "終了", std::nullopt};
    }
    // Uses the general table's removal label so that the body and the button say the same thing.
    if (outcome.is<Outcome::Running>()) {
        return {"Kestrio Helper は動作しています",
                typing(access) + "\n「自動貼り付け」が使えます。\n\n削除するときは「" +
                    HelperJapaneseStrings::removalButton +
                    "」ボタンを押してください。手でゴミ箱に入れるだけでは登録が残り、Kestrio "
                    "からの呼び出しが失敗し続けます。",
                "閉じる", std::nullopt, std::nullopt};
    }
    if (outcome.is<Outcome::NeedsApproval>()) {
        return {"Kestrio Helper はまだ有効になっていません",
                "セッションバスはまだこのヘルパーを起動しません。もう一度開いて登録してください。",
                "閉じる", std::nullopt, std::nullopt};
    }
    // Only Removed gets here. The extra permission note is added only for access values that
    // involve a desktop grant.
    std::string left = "ほかに残るものはありません。";
    if (access == Access::desktopGrant || access == Access::grantNotKept) {
        left =
            "保存していたリモート操作の許可があれば、それも削除しました。デスクトップ側にも"
            "この許可の記録が、許可ストアの「remote-desktop」テーブル（データフォルダ内の "
            "flatpak/db/remote-desktop。XDG_DATA_HOME で別の場所を指定していなければ "
            "~/.local/share）に残りますが、削除した許可がなければ、もう使われることはありません。";
    }
    return {"Kestrio Helper を削除しました", "登録を解除し、ゴミ箱に移しました。\n\n" + left,
            "閉じる", std::nullopt, std::nullopt};
}

// Remove/Cancel confirmation; chord names the paste shortcut that users fall back to after
// removal.
HelperDialogContent HelperLinuxJapaneseStrings::removalConfirmation() {
    return {"Kestrio Helper を削除しますか？",
            "「自動貼り付け」が使えなくなります。選んだ項目はクリップボードへコピーされ、" + chord +
                "で貼り付けることになります。",
            "削除", "キャンセル", std::nullopt};
}

// The quoted display path sits inside full-width parentheses within a single sentence.
std::string HelperLinuxJapaneseStrings::otherCopyEnded(const std::string& path) {
    return "別のコピー（" + HelperVisibleText::quoted(path) +
           "）から動いていたヘルパーを終了しました。";
}

} // namespace kestrio
