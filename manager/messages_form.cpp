/*
 * Builds a frameless dialog that lists the wizard's steps as lines, each tagged with its icon
 * kind, next to a busy bar and two buttons. Add splits a message into list items, SetRunning
 * switches between the busy and finished states, and Lines reads the items back with a prefix for
 * each kind. The constructor starts in the running state, so neither button can be pressed until
 * the caller calls SetRunning(false).
 */
#include "manager/messages_form.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kestrum {

TMessagesForm::TMessagesForm(QWidget* AParent)
    : QDialog(AParent, Qt::Dialog | Qt::FramelessWindowHint),
      FList(new QListWidget(this)),
      FAnimation(new QProgressBar(this)),
      FButtonFinish(new QPushButton("Finish", this)),
      FButtonBack(new QPushButton("Back", this)) {
  setObjectName("MessagesForm");
  setWindowTitle("Kestrum Guard Settings");
  FList->setFrameShape(QFrame::NoFrame);
  FList->setSelectionMode(QAbstractItemView::NoSelection);
  FList->setFocusPolicy(Qt::NoFocus);
  FList->setMinimumSize(460, 260);
  FAnimation->setRange(0, 0);  // a busy indicator
  FAnimation->setTextVisible(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(FAnimation, 1);
  buttons->addStretch();
  buttons->addWidget(FButtonBack);
  buttons->addWidget(FButtonFinish);
  // No title bar: a raised frame gives the window its edge.
  auto* frame = new QFrame(this);
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setLineWidth(2);
  auto* inner = new QVBoxLayout(frame);
  inner->addWidget(FList);
  inner->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);

  // Finish ends the whole application with code 0, while Back only closes this dialog.
  connect(FButtonFinish, &QPushButton::clicked, this, [] { QApplication::exit(0); });
  connect(FButtonBack, &QPushButton::clicked, this, &QDialog::close);
  SetRunning(true);
}

void TMessagesForm::Add(const QString& AText, TIcon AIcon) {
  QString text = AText;
  // Each "\n\r" pair is one break, so "A\n\rB" becomes two items, "A" and "B", with the same icon.
  text.replace("\n\r", "\n");
  QStringList lines = text.split('\n');
  // Empty text still yields one item holding a space, so a blank line appears in the list.
  if (text.isEmpty()) lines = QStringList{" "};
  QIcon icon;
  if (AIcon == TIcon::Success) icon = style()->standardIcon(QStyle::SP_DialogApplyButton);
  if (AIcon == TIcon::Failure) icon = style()->standardIcon(QStyle::SP_MessageBoxCritical);
  for (const auto& line : lines) {
    auto* item = new QListWidgetItem(icon, line, FList);
    // The icon kind is stored on the item so that Lines can rebuild the prefix later.
    item->setData(Qt::UserRole, static_cast<int>(AIcon));
  }
  FList->scrollToBottom();
}

void TMessagesForm::AddMessage(const QString& AText) { Add(AText, TIcon::None); }
void TMessagesForm::AddSuccessMessage(const QString& AText) { Add(AText, TIcon::Success); }
void TMessagesForm::AddFailMessage(const QString& AText) { Add(AText, TIcon::Failure); }

void TMessagesForm::SetRunning(bool ARunning) {
  FAnimation->setVisible(ARunning);
  FButtonFinish->setEnabled(!ARunning);
  FButtonBack->setEnabled(!ARunning);
  if (!ARunning) FButtonFinish->setFocus();
}

QStringList TMessagesForm::Lines() const {
  QStringList lines;
  for (int i = 0; i < FList->count(); ++i) {
    const auto* item = FList->item(i);
    const int icon = item->data(Qt::UserRole).toInt();
    // Success lines get "+ ", failure lines "- " and plain lines two spaces, so the texts line up.
    lines << QString(icon == static_cast<int>(TIcon::Success) ? "+ " : icon == static_cast<int>(TIcon::Failure) ? "- " : "  ") +
                 item->text();
  }
  return lines;
}

}  // namespace kestrum
