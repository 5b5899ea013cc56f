/*
 * Turns the main window's messages into Qt message boxes and carries messages from other threads
 * to the window's thread. CBoxMessages shows each message as a modal plain-text box parented to
 * the window. CThreadMessages queues messages in m_pending, and Drain passes them to its target
 * one at a time. PostToWindow carries a call from a worker thread onto the window's event loop.
 * Questions are answered only on the window's thread.
 */
#include "ui/dialogsinks.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QThread>

namespace qv {

namespace {
const char kCaption[] = "Quorvane";
}

void CBoxMessages::ShowMessage(MsgIcon icon, const std::string& text) {
    // An icon value outside the four cases keeps the warning icon.
    QMessageBox::Icon boxIcon = QMessageBox::Warning;
    switch (icon) {
        case MsgIcon::Error:
            boxIcon = QMessageBox::Critical;
            break;
        case MsgIcon::Warning:
            boxIcon = QMessageBox::Warning;
            break;
        case MsgIcon::Information:
            boxIcon = QMessageBox::Information;
            break;
        case MsgIcon::Question:
            boxIcon = QMessageBox::Question;
            break;
    }
    QMessageBox box(boxIcon, QString::fromUtf8(kCaption), QString::fromStdString(text), QMessageBox::Ok,
                    m_parent.data());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool CBoxMessages::AskOkCancel(const std::string& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kCaption), QString::fromStdString(text),
                    QMessageBox::Ok | QMessageBox::Cancel, m_parent.data());
    box.setTextFormat(Qt::PlainText);
    // Cancel is the default button, so pressing Enter declines; only choosing OK returns true.
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Ok;
}

void PostToWindow(QObject* window, std::function<void()> fn) {
    // The guard turns null once the window is destroyed, so a call queued before that is dropped
    // rather than run.
    QPointer<QObject> guard(window);
    QMetaObject::invokeMethod(
        window,
        [guard, fn = std::move(fn)] {
            if (guard) fn();
        },
        Qt::QueuedConnection);
}

void CThreadMessages::ShowMessage(MsgIcon icon, const std::string& text) {
    if (QThread::currentThread() == m_window->thread()) {
        // Even on the window's thread the message goes through the queue, so it waits behind any
        // box Drain is already showing.
        m_pending.emplace_back(icon, text);
        Drain();
        return;
    }
    // The lambda runs later on the window's thread, so m_pending is only touched there.
    PostToWindow(m_window, [this, icon, text] {
        m_pending.emplace_back(icon, text);
        Drain();
    });
}

bool CThreadMessages::AskOkCancel(const std::string& text) {
    if (QThread::currentThread() != m_window->thread()) return false;
    return m_target->AskOkCancel(text);
}

void CThreadMessages::Drain() {
    // A box opened here runs its own event loop, which may deliver the worker's next message;
    // that one waits in the queue until this box is closed, so the chain keeps its order.
    if (m_bDraining) return;
    m_bDraining = true;
    while (!m_pending.empty()) {
        // Copied before pop_front, since a reference to the front would dangle after it.
        const auto m = m_pending.front();
        m_pending.pop_front();
        m_target->ShowMessage(m.first, m.second);
    }
    m_bDraining = false;
}

}  // namespace qv
