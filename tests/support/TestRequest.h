/*
 * Implements a request for protocol-layer tests that returns the command, payload, raw flag and
 * expected reply length it was built with, keeps whatever bytes a layer hands back, and judges
 * reply codes. Each instance takes a distinct id when constructed.
 */
#pragma once

#include "usb/USBICommRequest.h"

#include <atomic>

// A plain request for exercising protocol layers: any command, data and expected reply size.
// Non-zero reply codes fail with "reply code N".
class TestRequest : public USBICommRequest
{
public:
    TestRequest(quint8 command, const QByteArray& data, int expectedReply, bool raw = false)
        : m_command(command)
        , m_data(data)
        , m_expected(expectedReply)
        , m_raw(raw)
        , m_id(nextId())
    {
    }

    bool isRaw() const override { return m_raw; }
    quint8 command() const override { return m_command; }
    QByteArray data() const override { return m_data; }
    void setReceivedData(const QByteArray& data) override { m_received = data; }
    QByteArray receivedData() const override { return m_received; }
    USBResult checkReply(quint8 code) const override
    {
        if (code == 0)
            return USBResult();
        return USBResult(QStringLiteral("reply code %1").arg(code), USBResult::Failure);
    }
    int getExpectedReturnDataCount() const override { return m_expected; }
    int id() const override { return m_id; }

private:
    // Pre-increments one shared atomic counter, so the first request built gets 5001, the next
    // 5002, and ids stay distinct even when requests are built on several threads.
    static int nextId()
    {
        static std::atomic<int> counter{5000};
        return ++counter;
    }

    quint8 m_command;
    QByteArray m_data;
    QByteArray m_received;
    int m_expected;
    bool m_raw;
    int m_id;
};
