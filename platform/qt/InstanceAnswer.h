#pragma once

#include <QDBusAbstractAdaptor>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <string>

namespace reroder {

// The running instance's side of a second start: it owns the application's identifier as a name on
// the session bus and answers org.freedesktop.Application's Activate at the path made from it
// (/org/reroder/Reroder) with a desktop notification naming its state (what describe() gives).
// The instance lock decides which instance runs; the name is only where a second start finds it.
// Main thread.
class InstanceAnswer final : public QObject {
    Q_OBJECT

public:
    InstanceAnswer(const std::string& applicationID, std::function<QString()> describe);
    ~InstanceAnswer() override;

    void answer();

private:
    const QString name_;
    const QString path_;
    std::function<QString()> describe_;
    bool registered_ = false;
};

// What the bus sees of InstanceAnswer: org.freedesktop.Application.
class ApplicationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationAdaptor(InstanceAnswer& answer) : QDBusAbstractAdaptor(&answer), answer_(answer) {}

public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& action, const QVariantList& parameter, const QVariantMap& platformData);

private:
    InstanceAnswer& answer_;
};

// The second start's side, before it exits: asks the running instance to answer. Makes its own
// core application when there is none; waits at most about a second. False when nobody answered.
bool askRunningInstanceToAnswer(const std::string& applicationID);

}  // namespace reroder
