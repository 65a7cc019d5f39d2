// The skin's multi-line box. Lines added in one burst (one pass of the event
// loop) go into the document as a single edit when control returns to the
// loop: one insertion and one relayout per burst instead of one per line keeps
// adding cheap when the box holds a hundred thousand lines. Every read and
// every clear settles what is pending first, so callers see their lines in the
// order they added them.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>

class TCoolMemo;

// The box's contents as a list of lines.
class TMemoLines {
public:
    explicit TMemoLines(TCoolMemo& memo) : memo_(memo) {}
    TMemoLines(const TMemoLines&) = delete;
    TMemoLines& operator=(const TMemoLines&) = delete;

    void Add(const QString& line);
    void Clear();
    int Count();
    QStringList Strings();
    QString Text();

private:
    TCoolMemo& memo_;
};

class TCoolMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TCoolMemo(QWidget* parent = nullptr);

    TMemoLines& Lines() noexcept { return lines_; }
    // Puts the lines added so far into the document now.
    void Settle();
    int PendingLines() const noexcept { return static_cast<int>(pending_.size()); }

private:
    friend class TMemoLines;
    void Queue(const QString& line);
    void Discard();

    QStringList pending_;
    QTimer settleTimer_;
    TMemoLines lines_{*this};
};
