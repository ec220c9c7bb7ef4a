/*
 * Holds the expected dialog content for each setup outcome, in English and in Japanese, as exact
 * strings for tests to compare against. Each TextCase pairs an outcome built from the sample
 * values below with its name and a HelperDialogContent. The content gives a title, a body and the
 * labels that follow, with std::nullopt where a slot is empty. Both lists cover the same eleven
 * outcomes in the same order, each built once on first call and returned by reference. Adjacent
 * string literals join with nothing between them, so line breaks in the source add no characters;
 * only \n does.
 */
#pragma once

// The dialog texts as they must stand, character for character.

#include "HelperSetupOutcome.h"

#include <string>
#include <vector>

namespace kestrio::texts {

using Outcome = HelperSetupOutcome;

// This path is spliced verbatim into the wrongLocation body, so the dialog must show the path it
// is given, tilde included.
const std::string path = "~/Downloads/Kestrio Helper.app";
// The same reason text appears in both the failed and removalFailed bodies: after a colon and
// newline in one, and at the very start in the other.
const std::string reason = "Operation not permitted";
const std::string installed = "1.2.0";
// The leading zero must appear as given in the updateAvailable body, so the dialog shows the
// version text without normalising it.
const std::string latest = "01.3.0";

// name labels the row in test output; expected is the full content the outcome must produce.
struct TextCase {
    Outcome outcome;
    const char* name;
    HelperDialogContent expected;
};

// Only the true variants of needsPermission and permissionPending have rows here. failed fills
// just one label, and installed and running fill just "Done". The running body splices the removal
// button's name in as its own piece, which keeps that text identical to the button label.
const std::vector<TextCase>& english() {
    static const std::vector<TextCase> cases = {
        {Outcome::needsPermission(true),
         "needsPermission",
         {"Kestrio Helper needs permission",
          "It handles automatic pasting for Kestrio: entries you choose go straight into the app "
          "you are typing in.\n\nAllowing it under Accessibility is what makes that work.",
          "Allow…", "Later", std::nullopt}},
        {Outcome::permissionPending(true),
         "permissionPending",
         {"Turn on Kestrio Helper in System Settings",
          "Under Accessibility, switch on Kestrio Helper.", "Check Permission", "Close",
          std::nullopt}},
        {Outcome::wrongLocation(path),
         "wrongLocation",
         {"Move Kestrio Helper to Applications",
          std::string("It is running from:\n") + path +
              "\n\nMove it to the Applications folder, then open it again.",
          "Show Applications Folder", "Quit", std::nullopt}},
        {Outcome::failed(reason),
         "failed",
         {"Kestrio Helper could not be set up",
          std::string("macOS refused the registration:\n") + reason, "Quit", std::nullopt,
          std::nullopt}},
        {Outcome::removalFailed(reason),
         "removalFailed",
         {"Kestrio Helper could not be removed",
          reason + "\n\nSwitch Kestrio Helper off under the background items in Login Items in "
                   "System Settings, then drag the app to the Trash.",
          "Open Login Items", "Quit", std::nullopt}},
        {Outcome::updateAvailable(installed, latest),
         "updateAvailable",
         {"A newer Kestrio Helper is available",
          std::string("Installed: ") + installed + "\nAvailable: " + latest, "Open Download Page",
          "Later", std::nullopt}},
        {Outcome::needsSetupConsent(),
         "needsSetupConsent",
         {"Set up Kestrio Helper",
          "Two things happen next.\n\nThe helper is registered with macOS, so Kestrio can reach "
          "it. It is listed as a background item under Login Items in System Settings. Nothing "
          "stays running: macOS starts the helper only when something is pasted.\n\nThen it asks "
          "for the Accessibility permission, which is what lets it send Command-V to the app you "
          "are typing in. macOS shows its own dialog for that.",
          "Set Up", "Quit", std::nullopt}},
        {Outcome::installed(),
         "installed",
         {"Kestrio Helper is ready",
          "Automatic pasting is available. Entries you choose go straight into the app you are "
          "typing in.\n\nYou never need to open this again.",
          "Done", std::nullopt, std::nullopt}},
        {Outcome::running(),
         "running",
         {"Kestrio Helper is working",
          std::string("Accessibility: allowed\nAutomatic pasting is available.\n\nTo remove it, "
                      "press the ") +
              "Remove Helper" +
              " button. Dragging it to the Trash leaves the registration behind, and Kestrio's "
              "calls keep failing.",
          "Done", std::nullopt, std::nullopt}},
        {Outcome::needsApproval(),
         "needsApproval",
         {"Kestrio Helper is switched off",
          "Turn it on under Login Items in System Settings, in the list of background items.",
          "Open Login Items", "Later", std::nullopt}},
        {Outcome::removed(),
         "removed",
         {"Kestrio Helper has been removed",
          "The registration is gone and the app is in the Trash.\n\nIts Accessibility permission, "
          "and a switched-off row under Login Items, are left behind. Both are macOS's own "
          "records, and this app cannot remove them.",
          "Open Accessibility Settings", "Done", std::nullopt}},
    };
    return cases;
}

// Mirrors the English list row for row, with the same outcomes and the same sample values spliced
// at matching points in each body.
const std::vector<TextCase>& japanese() {
    static const std::vector<TextCase> cases = {
        {Outcome::needsPermission(true),
         "needsPermission",
         {"Kestrio Helper に許可が必要です",
          "Kestrio "
          "の「自動貼り付け」を担当します。選んだ項目を、入力中のアプリへそのまま貼り付けます。\n\n"
          "アクセシビリティで許可すると使えるようになります。",
          "許可する…", "あとで", std::nullopt}},
        {Outcome::permissionPending(true),
         "permissionPending",
         {"システム設定でオンにしてください",
          "「アクセシビリティ」で Kestrio Helper をオンにしてください。", "許可を確認", "閉じる",
          std::nullopt}},
        {Outcome::wrongLocation(path),
         "wrongLocation",
         {"Kestrio Helper を「アプリケーション」へ移動してください",
          std::string("いまの場所:\n") + path +
              "\n\n「アプリケーション」フォルダに移動してから、もう一度開いてください。",
          "「アプリケーション」を開く", "終了", std::nullopt}},
        {Outcome::failed(reason),
         "failed",
         {"Kestrio Helper を設定できませんでした",
          std::string("macOS が登録を拒否しました:\n") + reason, "終了", std::nullopt,
          std::nullopt}},
        {Outcome::removalFailed(reason),
         "removalFailed",
         {"Kestrio Helper を削除できませんでした",
          reason + "\n\nシステム設定の「ログイン項目」で、バックグラウンドの項目にあるKestrio "
                   "Helper をオフにしてから、アプリをゴミ箱に入れてください。",
          "ログイン項目を開く", "終了", std::nullopt}},
        {Outcome::updateAvailable(installed, latest),
         "updateAvailable",
         {"新しい Kestrio Helper があります",
          std::string("いま: ") + installed + "\n最新: " + latest, "ダウンロードページを開く",
          "あとで", std::nullopt}},
        {Outcome::needsSetupConsent(),
         "needsSetupConsent",
         {"Kestrio Helper を設定します",
          "これから 2 つのことを行います。\n\nひとつは macOS への登録です。Kestrio "
          "から呼び出せるようになり、システム設定の「ログイン項目」にバックグラウンドの項目として並"
          "びます。常駐はせず、貼り付けのときだけ動きます。\n\nもうひとつはアクセシビリティの許可で"
          "す。入力中のアプリへ Command+V を送るために必要で、macOS が確認の画面を出します。",
          "設定する", "終了", std::nullopt}},
        {Outcome::installed(),
         "installed",
         {"Kestrio Helper の準備ができました",
          "「自動貼り付け」が使えます。選んだ項目が、入力中のアプリへそのまま貼り付けられます。\n\n"
          "もう開く必要はありません。",
          "閉じる", std::nullopt, std::nullopt}},
        {Outcome::running(),
         "running",
         {"Kestrio Helper は動作しています",
          std::string(
              "アクセシビリティ: 許可済み\n「自動貼り付け」が使えます。\n\n削除するときは「") +
              "ヘルパーを削除" +
              "」ボタンを押してください。ゴミ箱に入れるだけでは登録が残り、Kestrio "
              "からの呼び出しが失敗し続けます。",
          "閉じる", std::nullopt, std::nullopt}},
        {Outcome::needsApproval(),
         "needsApproval",
         {"Kestrio Helper がオフになっています",
          "システム設定の「ログイン項目」で、バックグラウンドの項目にあるKestrio Helper "
          "をオンにしてください。",
          "ログイン項目を開く", "あとで", std::nullopt}},
        {Outcome::removed(),
         "removed",
         {"Kestrio Helper を削除しました",
          "登録を解除し、ゴミ箱に移しました。\n\nアクセシビリティの許可と、システム設定の「ログイン"
          "項目」の無効になった行が残ります。どちらも macOS "
          "が持つ記録で、このアプリからは消せません。",
          "アクセシビリティ設定を開く", "閉じる", std::nullopt}},
    };
    return cases;
}

} // namespace kestrio::texts
