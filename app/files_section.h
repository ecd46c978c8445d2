#pragma once
// The panel's files: the last file problem, every running transfer with its progress and "Cancel",
// and the files received lately with "Show". Rows are kept per line id and refilled when the
// server publishes, so a progress bar moves rather than being rebuilt.
//
// Progress bars hold an int: every transfer maps onto 0…progressScale, its total raised to at least
// one byte and the done part clamped to the total. Names are elided in the middle, so both the start
// of a name and its extension stay visible. "Cancel" reaches only the session its line belongs to,
// and only while that session is the active one: transfer ids are numbered per session, so the same
// id in another session is another file.

#include <map>
#include <string>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/elided_label.h"
#include "app/panel_services.h"

namespace qs {

class FilesSection final : public QWidget {
  Q_OBJECT

 public:
  // `services` must outlive the section (the panel owns both).
  FilesSection(const PanelServices& services, QWidget* parent);

  void refresh();

  // ---- For tests ----
  struct TransferRow {
    QWidget* box = nullptr;
    QLabel* symbol = nullptr;
    ElidedLabel* name = nullptr;
    QPushButton* cancel = nullptr;
    QProgressBar* progress = nullptr;
  };
  struct ReceivedRow {
    QWidget* box = nullptr;
    ElidedLabel* text = nullptr;
    QPushButton* show = nullptr;
  };
  QLabel* problemLine() const { return problemText_; }
  QWidget* problemRow() const { return problemRow_; }
  const TransferRow* transfer(const std::string& lineID) const;
  const ReceivedRow* received(const std::string& id) const;

 private:
  TransferRow makeTransfer(const std::string& lineID);
  ReceivedRow makeReceived(const std::string& path);
  void cancel(const std::string& lineID);

  const PanelServices& services_;
  QWidget* problemRow_ = nullptr;
  QLabel* problemText_ = nullptr;
  QVBoxLayout* transfersList_ = nullptr;
  QVBoxLayout* receivedList_ = nullptr;
  std::map<std::string, TransferRow> transfers_;
  std::map<std::string, ReceivedRow> received_;
};

}  // namespace qs
