#pragma once
// The window of one message: its title, its text as plain text (never rich text:
// the text comes from the lab server), an OK button; Esc closes it as well.
#include <memory>

#include <QMessageBox>

#include "common/notice_link.h"

namespace kestrum {

std::unique_ptr<QMessageBox> MakeNoticeWindow(const noticelink::TNotice& ANotice);

}  // namespace kestrum
