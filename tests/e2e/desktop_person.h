#pragma once
// A person at the virtual desktop, as its own X client: finds windows by title and a window's
// buttons through the accessibility bus, moves the pointer, clicks and types with XTest, and shows
// pictures of its own on the screen (a full-screen window above the others) for the stream to
// carry. Used from the test's thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/capturer.h"

typedef struct _XDisplay Display;

namespace qs::test {

class DesktopPerson {
 public:
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };

  explicit DesktopPerson(const std::string& displayName);
  ~DesktopPerson();
  DesktopPerson(const DesktopPerson&) = delete;
  DesktopPerson& operator=(const DesktopPerson&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The managed windows (the window manager's client list) with this exact title.
  std::vector<unsigned long> windowsTitled(const std::string& title);
  enum class Role { pushButton, checkBox, label };
  // The on-screen rectangle of the control `name` inside the window titled `title`, as the
  // application reports it on the accessibility bus.
  std::optional<Rect> control(const std::string& title, Role role, const std::string& name);

  // Fills the text field `name` of the window titled `title` through the accessibility bus, as
  // typing would leave it; false when there is no such editable field.
  bool fillField(const std::string& title, const std::string& name, const std::string& text);

  void moveTo(int x, int y);
  void click(int x, int y);
  // A key by its keysym name ("Return", "c"), pressed and released.
  void pressKey(const char* keysymName);
  // Where the X pointer is on the screen.
  std::pair<int, int> pointer();

  // The clipboard's text (or the content of another `type`, such as "image/png") as another
  // application pastes it (xclip); empty when there is none.
  std::string clipboardText(const std::string& type = {});
  // Another application copies `text` (or content of `type`): xclip owns the clipboard until
  // stopCopying().
  bool copyText(const std::string& text, const std::string& type = {});
  void stopCopying();
  // Every CRTC's gamma ramps, red, green and blue one after the other, as the X server holds them.
  std::vector<std::vector<std::uint16_t>> gammaRamps();
  // Sets a recognisable curve on every CRTC (a different slope per channel), as a display profile
  // would, so that a restore of the wrong ramps shows.
  void setGammaCurve();

  // The window the window manager reports as active.
  unsigned long activeWindow();

  // Covers the screen with `picture` (BGR0 rows, the screen's size), above every window.
  void show(const std::vector<std::uint8_t>& picture, int width, int height);
  // Paints a rectangle of the shown picture in one colour.
  void paint(Rect area, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  void hide();

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long pixmap_ = 0;
  int copier_ = -1;  // the pid of the xclip that owns the clipboard
};

}  // namespace qs::test
