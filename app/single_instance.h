#pragma once
// One host per user: two would write one access log and break its chain of records. The first
// process holds an flock on "quillspan-host.lock" in $XDG_RUNTIME_DIR (else the state folder) for
// its whole life, and listens on a local socket beside it; a later process finds the lock taken,
// asks the first one over that socket to show its panel, and ends.

#include <filesystem>
#include <optional>

#include <QLocalServer>
#include <QObject>

namespace qs {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* lockFileName = "quillspan-host.lock";
  static constexpr const char* socketFileName = "quillspan-host.socket";
  static constexpr const char* showRequest = "show\n";

  enum class Outcome {
    first,        // this process holds the lock and listens
    signalled,    // another host runs and was asked to show its panel
    unavailable,  // no folder for the lock, or it could not be taken or asked
  };

  // The folder the lock lives in: $XDG_RUNTIME_DIR, else the XDG state folder; absent when neither
  // is known.
  static std::optional<std::filesystem::path> folder();

  explicit SingleInstance(QObject* parent = nullptr);
  ~SingleInstance() override;

  // GUI thread (QApplication exists).
  Outcome acquire();

 Q_SIGNALS:
  void showRequested();

 private:
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace qs
