#pragma once

// The program's one name, as the desktop entry gives it; every window title, the tray
// item and the desktop notification use it, so that the user meets one program.
namespace programname {

// The name on screen: the client speaks Chinese.
inline constexpr const char* kName = "ZELN消息推送";
// The desktop entry's untranslated Name.
inline constexpr const char* kEnglishName = "ZELN Messages";
// The desktop entry (zeln_msg.desktop) without its suffix, and the icon's theme name.
inline constexpr const char* kDesktopEntry = "zeln_msg";

} // namespace programname
