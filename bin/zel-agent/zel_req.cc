// module zel_req
