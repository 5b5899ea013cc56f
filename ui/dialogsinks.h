// Where the main window's message boxes go, and how the format worker reaches the window.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/sinks.h"

namespace qv {

// The window's message boxes: a modal box with the icon, captioned with the program's name.
// Questions are OK/Cancel boxes with the warning icon. Call on the user-interface thread only.
class CBoxMessages : public MessageSink {
  public:
    explicit CBoxMessages(QWidget* parent) : m_parent(parent) {}
    void ShowMessage(MsgIcon icon, const std::string& text) override;
    bool AskOkCancel(const std::string& text) override;

  private:
    QPointer<QWidget> m_parent;
};

// Records every box and answers questions from a script, so that tests never block on a box.
// An empty script answers Cancel.
class CScriptedMessages : public MessageSink {
  public:
    void ShowMessage(MsgIcon icon, const std::string& text) override { shown.emplace_back(icon, text); }
    bool AskOkCancel(const std::string& text) override {
        asked.push_back(text);
        if (whileAsking) whileAsking();
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& m : shown) t.push_back(m.second);
        return t;
    }
    void Clear() {
        shown.clear();
        asked.clear();
        answers.clear();
    }

    std::vector<std::pair<MsgIcon, std::string>> shown;
    std::vector<std::string> asked;
    std::deque<bool> answers;
    // Runs while a question is "open", before it is answered.
    std::function<void()> whileAsking;
};

// Hands messages to a sink that lives on the user-interface thread. From that thread a message is
// shown at once; from any other thread (the format worker) it is queued to the window and the
// caller goes on without waiting. Queued boxes are shown one after the other in the order they
// were sent, even when one is still open while the next arrives.
class CThreadMessages : public MessageSink {
  public:
    CThreadMessages(QObject* window, MessageSink* target) : m_window(window), m_target(target) {}
    void SetTarget(MessageSink* target) { m_target = target; }
    void ShowMessage(MsgIcon icon, const std::string& text) override;
    // A question needs an answer, and the worker must not wait for the window: from the worker
    // the answer is Cancel (nothing the worker runs asks one).
    bool AskOkCancel(const std::string& text) override;

  private:
    void Drain();

    QObject* m_window;
    MessageSink* m_target;
    std::deque<std::pair<MsgIcon, std::string>> m_pending;
    bool m_bDraining = false;
};

// Runs fn on the window's thread later; never waits. Dropped when the window is gone.
void PostToWindow(QObject* window, std::function<void()> fn);

}  // namespace qv
