vcl 4.1;
# Varnish in front of the relay. Nothing is cached (pass), so that every GET / reaches the
# backend over Varnish's pool of upstream connections; other methods take the built-in
# rules (POST is passed, methods Varnish does not know are piped).
backend default {
    .host = "127.0.0.1";
    .port = "@@UP@@";
}

sub vcl_recv {
    if (req.method == "GET" || req.method == "HEAD") {
        return (pass);
    }
}
