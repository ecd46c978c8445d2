/*
 * Mirrors the server's file state into rows of widgets. refresh() reads the problem, the running
 * transfers and the received files, makes a row for an id it has not seen, refills each row in
 * place and leaves it to arrange() to drop and order rows by the ids just read. The buttons carry
 * their line's id or path and act through the callbacks in the shared services, so a click changes
 * no row itself; a later refresh does.
 */
#include "app/files_section.h"

#include <QFrame>
#include <QHBoxLayout>

#include "app/panel_items.h"
#include "app/panel_style.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

using PanelStyle::qtext;

constexpr int transferSpacing = 2;

// Removes the rows whose ids are gone and puts the others in the given order.
template <typename Row>
void arrange(std::map<std::string, Row>& rows, QVBoxLayout* list, const std::vector<std::string>& order) {
  // A row leaves the layout and the map at once, but its widget goes through deleteLater: should a
  // refresh run inside a click on that row's own button, the button must outlive its signal.
  // erase() returns the next iterator, as the old one is invalid.
  for (auto it = rows.begin(); it != rows.end();) {
    if (std::find(order.begin(), order.end(), it->first) == order.end()) {
      list->removeWidget(it->second.box);
      it->second.box->hide();
      it->second.box->deleteLater();
      it = rows.erase(it);
    } else {
      ++it;
    }
  }
  // Each id in the order needs a row already, since at() throws otherwise. Only misplaced boxes
  // move: with A, B, C shown and the order C, A, B, C goes to the front, and A and B are then
  // found at 1 and 2.
  for (std::size_t index = 0; index < order.size(); ++index) {
    auto* box = rows.at(order[index]).box;
    if (list->indexOf(box) != static_cast<int>(index)) {
      list->removeWidget(box);
      list->insertWidget(static_cast<int>(index), box);
    }
    box->show();
  }
}

}  // namespace

FilesSection::FilesSection(const PanelServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  column->addWidget(line);
  auto* heading = PanelStyle::plainLabel(this, false);
  heading->setText(qtext(FileTexts::heading));
  PanelStyle::scaleFont(heading, PanelStyle::captionScale);
  PanelStyle::setTextColor(heading, PanelStyle::toneColor(PanelTone::secondary, *this));
  column->addWidget(heading);

  problemRow_ = new QWidget(this);
  {
    auto* row = new QHBoxLayout(problemRow_);
    row->setContentsMargins(0, 0, 0, 0);
    const auto orange = PanelStyle::toneColor(PanelTone::orange, *this);
    auto* symbol = new QLabel(problemRow_);
    PanelStyle::setSymbol(symbol, "exclamationmark.triangle", orange, PanelStyle::rowSymbolSize);
    row->addWidget(symbol, 0, Qt::AlignTop);
    problemText_ = PanelStyle::plainLabel(problemRow_, true);
    PanelStyle::scaleFont(problemText_, PanelStyle::captionScale);
    PanelStyle::setTextColor(problemText_, orange);
    row->addWidget(problemText_, 1);
  }
  column->addWidget(problemRow_);
  transfersList_ = new QVBoxLayout();
  transfersList_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(transfersList_);
  receivedList_ = new QVBoxLayout();
  receivedList_->setContentsMargins(0, 0, 0, 0);
  column->addLayout(receivedList_);
}

FilesSection::TransferRow FilesSection::makeTransfer(const std::string& lineID) {
  TransferRow row;
  row.box = new QWidget(this);
  auto* column = new QVBoxLayout(row.box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(transferSpacing);
  auto* top = new QHBoxLayout();
  row.symbol = new QLabel(row.box);
  top->addWidget(row.symbol);
  row.name = new ElidedLabel(row.box);
  PanelStyle::scaleFont(row.name, PanelStyle::captionScale);
  top->addWidget(row.name, 1);
  row.cancel = PanelStyle::linkButton(qtext(FileTexts::cancel), row.box);
  // The id is copied into the handler, as the local row is gone once this method has returned it.
  connect(row.cancel, &QPushButton::clicked, this, [this, lineID] { cancel(lineID); });
  top->addWidget(row.cancel);
  column->addLayout(top);
  row.progress = new QProgressBar(row.box);
  row.progress->setRange(0, progressScale);
  row.progress->setTextVisible(false);
  row.progress->setMaximumHeight(6);
  column->addWidget(row.progress);
  return row;
}

FilesSection::ReceivedRow FilesSection::makeReceived(const std::string& path) {
  ReceivedRow row;
  row.box = new QWidget(this);
  auto* line = new QHBoxLayout(row.box);
  line->setContentsMargins(0, 0, 0, 0);
  row.text = new ElidedLabel(row.box);
  PanelStyle::scaleFont(row.text, PanelStyle::captionScale);
  line->addWidget(row.text, 1);
  row.show = PanelStyle::linkButton(qtext(FileTexts::show), row.box);
  // The path is bound when the row is made; later refreshes of the same id change only the text.
  connect(row.show, &QPushButton::clicked, this, [this, path] {
    // Asked even when the file has moved since: what the file manager shows then is its own matter.
    if (services_.revealFile) services_.revealFile(path);
  });
  line->addWidget(row.show);
  return row;
}

void FilesSection::refresh() {
  if (!services_.server) return;
  const auto& server = *services_.server;
  const auto& problem = server.fileProblem();
  problemRow_->setVisible(problem.has_value());
  problemText_->setText(QString::fromStdString(problem.value_or("")));

  std::vector<std::string> order;
  for (const auto& line : server.transfers()) {
    auto it = transfers_.find(line.id);
    // The row is built only for an unknown id: emplace evaluates its arguments first, so calling
    // it for a known one would leave a stray widget outside the map.
    if (it == transfers_.end()) it = transfers_.emplace(line.id, makeTransfer(line.id)).first;
    auto& row = it->second;
    const bool incoming = line.info.direction == FileTransferHub::Direction::incoming;
    PanelStyle::setSymbol(row.symbol, incoming ? FileTexts::incomingSymbol : FileTexts::outgoingSymbol,
                          PanelStyle::toneColor(PanelTone::primary, *this), PanelStyle::rowSymbolSize);
    row.name->setFullText(QString::fromStdString(line.info.name));
    row.progress->setValue(progressValue(line.info.transferred, line.info.size));
    order.push_back(line.id);
  }
  arrange(transfers_, transfersList_, order);

  // Emptied, or transfer ids would reach the second arrange(), whose at() would throw for them.
  order.clear();
  for (const auto& file : server.receivedFiles()) {
    auto it = received_.find(file.id);
    if (it == received_.end()) it = received_.emplace(file.id, makeReceived(file.path)).first;
    it->second.text->setFullText(QString::fromStdString(receivedFileText(file.name, file.device)));
    order.push_back(file.id);
  }
  arrange(received_, receivedList_, order);
}

// Checks at the moment of the click, not when the row was made. With a row of session A still
// shown after B became active, the comparison ends the call, so B's transfer of the same number
// keeps running. An id that does not parse is ignored.
void FilesSection::cancel(const std::string& lineID) {
  if (!services_.server || !services_.cancelFile) return;
  const auto ref = parseFileLineID(lineID);
  if (!ref) return;
  const auto active = services_.server->activeSessionID();
  if (!active || *active != ref->sessionID) return;
  services_.cancelFile(ref->sessionID, ref->transferID);
}

// Null for an unknown id. The pointer holds until that row is dropped, as a map does not move its
// entries when others come or go.
const FilesSection::TransferRow* FilesSection::transfer(const std::string& lineID) const {
  auto it = transfers_.find(lineID);
  return it == transfers_.end() ? nullptr : &it->second;
}

const FilesSection::ReceivedRow* FilesSection::received(const std::string& id) const {
  auto it = received_.find(id);
  return it == received_.end() ? nullptr : &it->second;
}

}  // namespace qs
