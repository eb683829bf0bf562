// The executor of one connection's socket, timers and handlers: it serialises them with a lock
// of the connection's own instead of a strand. A strand can only be entered by queueing work on
// it, so a module thread with an answer had to wake an I/O thread to start the write; with the
// lock, the module thread takes it and starts the write itself (the socket sends at once when
// it can), and the completions still run on the I/O threads, one at a time, under the lock.
//
// Work that may run at once (a completion on an I/O thread) runs inline under the lock; work
// that must not (posted) goes to the I/O context and takes the lock when it runs. The lock is
// held only while a handler runs or a write starts, never across a wait for the peer.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kv::host {

// Recursive: a handler that runs under it may start an operation whose first step runs
// inline, and an answer may come from within a call that already holds it.
using ConnectionLock = std::recursive_mutex;

// The properties that the connection's executor answers itself.
template <class Property>
constexpr bool IsConnectionProperty() {
    using P = std::decay_t<Property>;
    return std::is_same_v<P, boost::asio::execution::context_t> || std::is_same_v<P, boost::asio::execution::blocking_t> ||
           std::is_same_v<P, boost::asio::execution::blocking_t::never_t> ||
           std::is_same_v<P, boost::asio::execution::blocking_t::possibly_t> ||
           std::is_same_v<P, boost::asio::execution::blocking_t::always_t>;
}

template <class Inner>
class ConnectionExecutor {
public:
    ConnectionExecutor(Inner inner, std::shared_ptr<ConnectionLock> lock, bool never = false) noexcept
        : inner_(std::move(inner)), lock_(std::move(lock)), never_(never) {}

    const std::shared_ptr<ConnectionLock>& Lock() const noexcept { return lock_; }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }

    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                      : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
    }

    // Other properties (outstanding work, relationship, allocator) are the I/O context's.
    template <class Property, class = std::enable_if_t<!IsConnectionProperty<Property>()>>
    auto query(const Property& property) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), property)))
        -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
        return boost::asio::query(inner_, property);
    }

    ConnectionExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return ConnectionExecutor(inner_, lock_, true);
    }

    ConnectionExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return ConnectionExecutor(inner_, lock_, false);
    }

    template <class Property, class = std::enable_if_t<!IsConnectionProperty<Property>()>>
    auto require(const Property& property) const
        -> ConnectionExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
        return {boost::asio::require(inner_, property), lock_, never_};
    }

    template <class Function>
    void execute(Function&& function) const {
        if (!never_) {
            std::lock_guard<ConnectionLock> hold(*lock_);
            function();
            return;
        }
        boost::asio::execution::execute(
            boost::asio::require(inner_, boost::asio::execution::blocking.never),
            [lock = lock_, function = std::forward<Function>(function)]() mutable {
                std::lock_guard<ConnectionLock> hold(*lock);
                function();
            });
    }

    friend bool operator==(const ConnectionExecutor& a, const ConnectionExecutor& b) noexcept {
        return a.lock_ == b.lock_ && a.never_ == b.never_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const ConnectionExecutor& a, const ConnectionExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<ConnectionLock> lock_;
    bool never_;
};

// A new connection's executor, with a lock of its own.
inline ConnectionExecutor<boost::asio::io_context::executor_type> MakeConnectionExecutor(boost::asio::io_context& io) {
    return {io.get_executor(), std::make_shared<ConnectionLock>()};
}

}  // namespace kv::host
