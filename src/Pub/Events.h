// Member-function delegates and multicast events: an object announces what happened without
// knowing who listens. An event keeps heap copies of the delegates given to it, calls them in
// the order they were added, on the raising thread. Subscriptions may be dropped on one thread
// while another raises: a delegate that a round has taken is freed only once that round is over.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "ZWindow/Array.h"

namespace events {

// The target and the identity of the member function it calls; two delegates are equal when
// they call the same member function on the same object.
class delegate_base {
public:
    bool operator==(const delegate_base& other) const {
        return m_pObject == other.m_pObject && std::memcmp(m_method, other.m_method, sizeof(m_method)) == 0;
    }
    bool operator!=(const delegate_base& other) const { return !(*this == other); }

protected:
    template <class Method>
    delegate_base(const void* object, Method method) : m_pObject(object) {
        static_assert(sizeof(Method) <= sizeof(m_method), "member-function pointer larger than expected");
        std::memset(m_method, 0, sizeof(m_method));
        std::memcpy(m_method, &method, sizeof(Method));
    }

private:
    const void* m_pObject;
    unsigned char m_method[2 * sizeof(void*)];
};

// The event deletes its copies through these bases, so they destroy virtually.
class delegate0_base : public delegate_base {
public:
    virtual delegate0_base* Copy() const = 0;
    virtual void execute() = 0;
    virtual ~delegate0_base() = default;
    void operator()() { execute(); }

protected:
    using delegate_base::delegate_base;
};

template <class A1>
class delegate1_base : public delegate_base {
public:
    virtual delegate1_base* Copy() const = 0;
    virtual void execute(A1 a1) = 0;
    virtual ~delegate1_base() = default;
    void operator()(A1 a1) { execute(a1); }

protected:
    using delegate_base::delegate_base;
};

template <class A1, class A2>
class delegate2_base : public delegate_base {
public:
    virtual delegate2_base* Copy() const = 0;
    virtual void execute(A1 a1, A2 a2) = 0;
    virtual ~delegate2_base() = default;
    void operator()(A1 a1, A2 a2) { execute(a1, a2); }

protected:
    using delegate_base::delegate_base;
};

template <class Target, class Handler>
class delegate0 : public delegate0_base {
public:
    using Method = void (Handler::*)();
    delegate0(Target* object, Method method) : delegate0_base(object, method), m_pTarget(object), m_pMethod(method) {}
    delegate0_base* Copy() const override { return new delegate0(*this); }
    void execute() override { (static_cast<Handler*>(m_pTarget)->*m_pMethod)(); }

private:
    Target* m_pTarget;
    Method m_pMethod;
};

template <class Target, class Handler, class A1>
class delegate1 : public delegate1_base<A1> {
public:
    using Method = void (Handler::*)(A1);
    delegate1(Target* object, Method method)
        : delegate1_base<A1>(object, method), m_pTarget(object), m_pMethod(method) {}
    delegate1_base<A1>* Copy() const override { return new delegate1(*this); }
    void execute(A1 a1) override { (static_cast<Handler*>(m_pTarget)->*m_pMethod)(a1); }

private:
    Target* m_pTarget;
    Method m_pMethod;
};

template <class Target, class Handler, class A1, class A2>
class delegate2 : public delegate2_base<A1, A2> {
public:
    using Method = void (Handler::*)(A1, A2);
    delegate2(Target* object, Method method)
        : delegate2_base<A1, A2>(object, method), m_pTarget(object), m_pMethod(method) {}
    delegate2_base<A1, A2>* Copy() const override { return new delegate2(*this); }
    void execute(A1 a1, A2 a2) override { (static_cast<Handler*>(m_pTarget)->*m_pMethod)(a1, a2); }

private:
    Target* m_pTarget;
    Method m_pMethod;
};

// The list handling shared by the three arities; Delegate is the abstract delegate.
template <class Delegate>
class delegate_list {
public:
    CArray<Delegate*, Delegate*> m_aryDelegates;

    delegate_list() = default;
    // Nothing raises an event that is being destroyed.
    ~delegate_list() {
        Clear();
        for (Delegate* retired : m_aryRetired) delete retired;
    }
    delegate_list(const delegate_list&) = delete;
    delegate_list& operator=(const delegate_list&) = delete;

    void operator+=(const Delegate& handler) {
        std::lock_guard<std::mutex> hold(m_Lock);
        for (int i = 0; i < m_aryDelegates.m_nSize; ++i) {
            if (*m_aryDelegates.m_pData[i] == handler) return;
        }
        Delegate* copy = handler.Copy();
        if (m_aryDelegates.Add(copy) < 0) delete copy;
    }

    // The newest equal registration goes first.
    void operator-=(const Delegate& handler) {
        std::lock_guard<std::mutex> hold(m_Lock);
        for (int i = m_aryDelegates.m_nSize - 1; i >= 0; --i) {
            if (*m_aryDelegates.m_pData[i] == handler) {
                Retire(m_aryDelegates.m_pData[i]);
                m_aryDelegates.RemoveAt(i);
                ++m_nRemovals;
                return;
            }
        }
    }

    // Drops every subscription; emptying the array alone would leak the copies.
    void Clear() {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (m_aryDelegates.m_nSize == 0) return;
        for (int i = 0; i < m_aryDelegates.m_nSize; ++i) Retire(m_aryDelegates.m_pData[i]);
        m_aryDelegates.SetSize(0);
        ++m_nRemovals;
    }

protected:
    // A round calls the delegates there were when it began, so a delegate added by a handler
    // waits for the next call. A removal, by a handler or by another thread, ends the round
    // before its next delegate; the handler already running finishes, on a delegate that stays
    // alive until no round holds it.
    template <class Call>
    void Raise(Call call) {
        std::vector<Delegate*> round;
        unsigned removals = 0;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            if (m_aryDelegates.m_nSize == 0) return;
            round.assign(m_aryDelegates.m_pData, m_aryDelegates.m_pData + m_aryDelegates.m_nSize);
            removals = m_nRemovals;
            ++m_nRounds;
        }
        for (Delegate* delegate : round) {
            {
                std::lock_guard<std::mutex> hold(m_Lock);
                if (m_nRemovals != removals) break;
            }
            call(*delegate);
        }
        std::vector<Delegate*> freed;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            if (--m_nRounds == 0) freed.swap(m_aryRetired);
        }
        for (Delegate* retired : freed) delete retired;
    }

private:
    // Called under the lock: freed now unless a round may still hold it.
    void Retire(Delegate* delegate) {
        if (m_nRounds == 0) {
            delete delegate;
        } else {
            m_aryRetired.push_back(delegate);
        }
    }

    std::mutex m_Lock;
    std::vector<Delegate*> m_aryRetired;  // removed while a round was under way
    unsigned m_nRemovals = 0;
    int m_nRounds = 0;  // rounds under way
};

class event_base : public delegate_list<delegate0_base> {
public:
    void operator()() {
        Raise([](delegate0_base& d) { d.execute(); });
    }
};

template <class A1>
class event1_base : public delegate_list<delegate1_base<A1>> {
public:
    // Each delegate gets its own copy of a by-value argument.
    void operator()(A1 a1) {
        this->Raise([&a1](delegate1_base<A1>& d) { d.execute(a1); });
    }
};

template <class A1, class A2>
class event2_base : public delegate_list<delegate2_base<A1, A2>> {
public:
    void operator()(A1 a1, A2 a2) {
        this->Raise([&a1, &a2](delegate2_base<A1, A2>& d) { d.execute(a1, a2); });
    }
};

// The names owners declare their events with.
class event : public event_base {};
template <class A1>
class event1 : public event1_base<A1> {};
template <class A1, class A2>
class event2 : public event2_base<A1, A2> {};

}  // namespace events
