// A chat window for the assistant-bridge tests, exposed through AT-SPI: a conversation of labels and
// buttons, an enabled message field above a disabled wide one and a 50-pixel one, and a second
// window of the same title. Prints "ready" once shown, then each text its message field gets with
// Return, one line each. Argument "terminal": one window with a terminal's screen. Arguments "many"
// and a count: one chat window of that many messages (for the read benchmark).
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* terminalText = "$ claude\n> hello from the terminal   \n\n";

constexpr const char* terminalName = "terminal-screen";

// A terminal's screen as terminals expose it: role Terminal, its lines as text.
class TerminalAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit TerminalAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Terminal) {}
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface*>(this) : QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Value ? QString::fromUtf8(terminalText) : QAccessibleWidget::text(t);
  }
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QString text(int start, int end) const override { return QString::fromUtf8(terminalText).mid(start, end - start); }
  int characterCount() const override { return QString::fromUtf8(terminalText).size(); }
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int, int* start, int* end) const override {
    *start = *end = 0;
    return {};
  }
};

QAccessibleInterface* terminalFactory(const QString&, QObject* object) {
  if (object != nullptr && object->isWidgetType() && object->objectName() == QLatin1String(terminalName)) {
    return new TerminalAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

// One message of the conversation, in a frame of its own as chat programs lay them out.
QWidget* message(const char* text) {
  auto* frame = new QFrame;
  auto* layout = new QVBoxLayout(frame);
  layout->addWidget(new QLabel(text));
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  QApplication app(argc, argv);
  const bool terminal = argc > 1 && std::strcmp(argv[1], "terminal") == 0;
  const int many = argc > 2 && std::strcmp(argv[1], "many") == 0 ? std::atoi(argv[2]) : 0;
  // The window class names the application: an assistant's, or a terminal's.
  QApplication::setApplicationName(terminal ? "xterm" : "claude");

  if (many > 0) {
    auto* window = new QMainWindow;
    window->setWindowTitle("Claude");
    // Nested as chat pages are (sections of messages of lines): no element has more than a few
    // dozen children, which keeps Qt's own child lookups cheap.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    QVBoxLayout* section = nullptr;
    QVBoxLayout* lines = nullptr;
    for (int i = 0; i < many; ++i) {
      if (i % 150 == 0) {
        auto* s = new QWidget;
        section = new QVBoxLayout(s);
        layout->addWidget(s);
      }
      if (i % 10 == 0) {
        auto* m = new QFrame;
        lines = new QVBoxLayout(m);
        section->addWidget(m);
      }
      lines->addWidget(new QLabel(QString("message %1").arg(i)));
    }
    window->setCentralWidget(content);
    window->show();
  } else if (terminal) {
    // Top-level windows are main windows: those are the frames the accessibility tree names windows.
    auto* window = new QMainWindow;
    QAccessible::installFactory(terminalFactory);
    auto* screen = new QWidget;
    screen->setObjectName(terminalName);
    window->setCentralWidget(screen);
    window->setWindowTitle("claude");
    window->resize(600, 300);
    window->show();
  } else {
    auto* chat = new QMainWindow;
    chat->setWindowTitle("Claude");
    auto* content = new QWidget;
    chat->setCentralWidget(content);
    auto* layout = new QVBoxLayout(content);
    layout->addWidget(message("What is 2*3?"));
    layout->addWidget(message("It is 6."));
    layout->addWidget(new QPushButton("Ran tests"));
    layout->addWidget(new QPushButton("Copy"));
    auto* field = new QLineEdit;
    field->setAccessibleName("Message");
    field->setMinimumWidth(300);
    layout->addWidget(field);
    auto* disabled = new QLineEdit;
    disabled->setEnabled(false);
    disabled->setMinimumWidth(500);
    layout->addWidget(disabled);
    auto* narrow = new QLineEdit;
    narrow->setFixedWidth(50);
    layout->addWidget(narrow);
    QObject::connect(field, &QLineEdit::returnPressed, [field] {
      std::printf("%s\n", field->text().toUtf8().constData());
      std::fflush(stdout);
      field->clear();
    });
    chat->resize(600, 400);
    chat->move(50, 50);
    chat->show();

    auto* twin = new QMainWindow;
    twin->setWindowTitle("Claude");
    twin->setCentralWidget(new QLabel("the second window"));
    twin->resize(300, 200);
    twin->move(700, 50);
    twin->show();
  }
  QTimer::singleShot(300, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return app.exec();
}
