#pragma once

#include "AnalyticsCore/Http/CUrlObj.h"
#include "AnalyticsCore/Http/HttpTransaction.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace Orlix::Analytics {

// The request parameters of the REST client and the HTTP exchange behind them: connect once, then any number of
// requests, each opening and closing one request on the same connection. Used on the script thread only.
class CRESTfulSender {
public:
    struct UrlInfo {
        explicit UrlInfo(const std::wstring& url) : url(url) {}
        AnalyticsCore::CUrl url;
    };

    static constexpr std::int32_t kSchemaVersion = 7;

    CRESTfulSender() = default;
    virtual ~CRESTfulSender();
    CRESTfulSender(const CRESTfulSender&) = delete;
    CRESTfulSender& operator=(const CRESTfulSender&) = delete;

    // Swaps a non-empty transaction with the sender's (the caller gets the old one back).
    virtual bool SetTransaction(std::unique_ptr<HttpTransaction>& transaction);

    // Names are stored with ASCII letters lower-cased; an empty value removes the name.
    void SetParameter(const std::wstring& name, const std::wstring& value);
    std::wstring GetParameter(const std::wstring& name, const std::wstring& defaultValue = {}) const;
    void SetVerb(const std::wstring& verb);
    void SetCredentials(const std::wstring& user, const std::wstring& password);
    void SetAvroMode(bool avro, const std::wstring& environment, std::int32_t contentSchemaId);

    bool Connect(const std::wstring& url);
    // One attempt, and one more after any failure (after reconnecting when the connection failed).
    bool SendRequest(const std::wstring& body);
    bool ReceiveResponse(std::uint32_t& status);
    bool ReadResponse(std::wstring& header, std::wstring& body);
    // Destroys the transaction; parameters, URL and Avro settings stay.
    void Disconnect();

    bool HasTransaction() const noexcept { return static_cast<bool>(transaction_); }
    bool AvroMode() const noexcept { return avro_; }
    const std::wstring& Environment() const noexcept { return environment_; }
    std::int32_t ContentSchemaId() const noexcept { return contentSchemaId_; }
    const std::wstring& Verb() const noexcept { return verb_; }

private:
    bool SendOnce(const std::wstring& body, std::uint32_t& error);
    std::wstring LoggedUrl() const;

    std::wstring defaultVerb_ = L"GET";
    std::unordered_map<std::wstring, std::wstring> parameters_;
    std::shared_ptr<UrlInfo> urlInfo_;
    std::wstring verb_;
    std::uint16_t port_ = 0;
    std::unique_ptr<HttpTransaction> transaction_;
    bool avro_ = false;
    std::wstring environment_;
    std::int32_t contentSchemaId_ = 0;
};

}  // namespace Orlix::Analytics
