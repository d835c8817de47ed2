#pragma once

#include "device/VelmoraDriverCommRequest.h"
#include "device/VelmoraDriverIBlockObserver.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBResult.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

// Sends a signal-output block (DAC or PWM) to the instrument as the user edits it, and reads it
// back, so the output follows the controls. The dispatcher holds back a second write while one is
// in flight; this keeps the user's last edit anyway: the edit waits and goes out once the earlier
// write and read are back, and a read-back that arrives while an edit waits does not overwrite
// it (the block gets the edit back). So however fast the user edits, the instrument ends with the
// last value and the controls show it.
template <class Block> class VelmoraIOOutputSync : public VelmoraDriverIBlockObserver<Block>
{
public:
    // How long a waiting edit waits before it looks again whether it may go.
    static constexpr int RetryMs = 20;

    VelmoraIOOutputSync(QObject* originator, Block* block,
                        std::shared_ptr<VelmoraRequestDispatcher> dispatcher, quint8 writeCommand,
                        quint8 readCommand)
        : m_pOriginator(originator)
        , m_pBlock(block)
        , m_pDispatcher(std::move(dispatcher))
        , m_writeCommand(writeCommand)
        , m_readCommand(readCommand)
    {
        m_retry.setSingleShot(true);
        m_retry.setInterval(RetryMs);
        QObject::connect(&m_retry, &QTimer::timeout, [this] { trySend(); });
        if (m_pBlock)
            m_pBlock->addBlockObserver(this);
    }

    ~VelmoraIOOutputSync() override
    {
        if (m_pBlock)
            m_pBlock->removeBlockObserver(this);
    }

    VelmoraIOOutputSync(const VelmoraIOOutputSync&) = delete;
    VelmoraIOOutputSync& operator=(const VelmoraIOOutputSync&) = delete;

    // Told about a send that could not be made.
    void setFailureHandler(std::function<void(const USBResult&)> handler)
    {
        m_onFailure = std::move(handler);
    }

    // The user changed the block: send it now, or as soon as the requests in flight are back.
    void userChanged()
    {
        if (!m_pBlock)
            return;
        m_edit.emplace(*m_pBlock);
        trySend();
    }

    // True while an edit waits for the requests in flight.
    bool isWaiting() const { return m_edit.has_value(); }

    // One of the originator's requests has come back: a waiting edit may go now.
    void requestFinished() { trySend(); }

    void blockChanged(Block* block) override
    {
        if (m_restoring || !m_edit || block != m_pBlock)
            return;
        // Replaced (a read-back of an earlier write) while a newer edit waits: the edit stays.
        m_restoring = true;
        m_pBlock->assign(*m_edit);
        m_restoring = false;
        trySend();
    }

    void blockDestroyed(Block* block) override
    {
        if (block == m_pBlock)
            m_pBlock = nullptr;
    }

private:
    void trySend()
    {
        if (!m_edit || !m_pBlock || !m_pDispatcher)
            return;
        if (!m_pDispatcher->canSend(m_pOriginator, m_writeCommand) ||
            !m_pDispatcher->canSend(m_pOriginator, m_readCommand)) {
            m_retry.start();
            return;
        }
        m_edit.reset();
        auto write = std::make_shared<VelmoraDriverCommRequest>(m_writeCommand);
        write->setData(m_pBlock->toBytes());
        USBResult result = m_pDispatcher->send(write, m_pOriginator, QString());
        if (result.isSuccess())
            result = m_pDispatcher->send(std::make_shared<VelmoraDriverCommRequest>(m_readCommand),
                                         m_pOriginator, QString());
        if (!result.isSuccess() && m_onFailure)
            m_onFailure(result);
    }

    QPointer<QObject> m_pOriginator;
    Block* m_pBlock;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    quint8 m_writeCommand;
    quint8 m_readCommand;
    // The block as the user left it, while that edit has not gone out.
    std::optional<Block> m_edit;
    bool m_restoring = false;
    QTimer m_retry;
    std::function<void(const USBResult&)> m_onFailure;
};
